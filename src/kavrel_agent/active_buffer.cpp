// The value buffer of an active-check process, its file and its upload. Each
// worker has its own buffer and file; nothing here is shared between
// processes.
#include "kavrel_agent/active_buffer.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "kavrel_agent/active.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrcomms/comms.h"
#include "kvrjson/json.h"
#include "kvrlog/log.h"
#include "kvrtls/tls.h"

namespace {

constexpr int MAX_UPLOAD_TIMEOUT = 60;
// Seconds between attempts to write to a file that failed, and between the
// warnings about it.
constexpr int FILE_RETRY = 60;
// How long a backlog in the file is uploaded without a pause for the checks.
constexpr double BACKLOG_SECONDS = 1.0;
// spool_value: the value could not go into the file and goes into memory.
constexpr int NOT_SPOOLED = 1;

int now_seconds() { return static_cast<int>(time(nullptr)); }

// Leaves the pointers in the slot dangling, so the caller must retire the slot at once:
// empty_buffer sets count to 0, and take_position moves the later elements down and hands out the
// last slot to be cleared.
void free_element(KVR_ACTIVE_BUFFER_ELEMENT *el) {
  kvr_free(el->host);
  kvr_free(el->key);
  kvr_free(el->value);
  kvr_free(el->source);
}

size_t spooled(const KVR_ACTIVE_BUFFER &buffer) { return buffer.spool != nullptr ? buffer.spool->pending.size() : 0; }

// Whether the buffer must go now whatever BufferSend says: the persistent
// half is full, or the whole buffer is (in memory, or one upload's worth in
// the file).
bool must_send_now(const KVR_ACTIVE_BUFFER &buffer) {
  const auto half = static_cast<size_t>(CONFIG_BUFFER_SIZE / 2), full = static_cast<size_t>(CONFIG_BUFFER_SIZE);
  if (buffer.spool != nullptr && (buffer.spool->pending_persistent >= half || spooled(buffer) >= full)) return true;
  return buffer.pcount >= CONFIG_BUFFER_SIZE / 2 || buffer.count >= CONFIG_BUFFER_SIZE;
}

spool_value_t spool_value_of(const KVR_ACTIVE_BUFFER_ELEMENT &el) {
  return {el.host, el.key, el.value, el.source, el.lastlogsize, el.mtime, el.timestamp, el.severity, el.logeventid,
          el.ts, el.persistent};
}

// One value of an upload, from memory or read back from the file.
void add_element(kvr_json *j, const spool_value_t &el) {
  kvr_json_addobject(j, nullptr);
  kvr_json_addstring(j, "host", el.host, KVR_JSON_TYPE_STRING);
  kvr_json_addstring(j, "key", el.key, KVR_JSON_TYPE_STRING);
  kvr_json_addstring(j, "value", el.value, KVR_JSON_TYPE_STRING);
  if (el.lastlogsize != 0) kvr_json_adduint64(j, "lastlogsize", el.lastlogsize);
  if (el.mtime != 0) kvr_json_adduint64(j, "mtime", static_cast<uint64_t>(el.mtime));
  if (el.timestamp != 0) kvr_json_adduint64(j, "timestamp", static_cast<uint64_t>(el.timestamp));
  if (el.source != nullptr) kvr_json_addstring(j, "source", el.source, KVR_JSON_TYPE_STRING);
  if (el.severity != 0) kvr_json_adduint64(j, "severity", static_cast<uint64_t>(el.severity));
  if (el.logeventid != 0) kvr_json_adduint64(j, "eventid", static_cast<uint64_t>(el.logeventid));
  kvr_json_adduint64(j, "clock", static_cast<uint64_t>(el.ts.sec));
  kvr_json_adduint64(j, "ns", static_cast<uint64_t>(el.ts.ns));
  kvr_json_close(j);
}

// The values of one upload: the oldest of the file, up to BufferSize, or
// else the memory buffer. *count and *from_file say which; false when the
// file could not be read.
bool build_message(const KVR_ACTIVE_BUFFER &buffer, kvr_json *j, int *count, bool *from_file) {
  kvr_json_addstring(j, "request", "agent data", KVR_JSON_TYPE_STRING);
  kvr_json_addarray(j, "data");
  *from_file = spooled(buffer) != 0;
  if (*from_file) {
    *count = static_cast<int>(std::min(spooled(buffer), static_cast<size_t>(CONFIG_BUFFER_SIZE)));
    auto add = [](const spool_value_t &v, void *ctx) { add_element(static_cast<kvr_json *>(ctx), v); };
    if (spool_read(buffer.spool, static_cast<size_t>(*count), add, j) != SUCCEED) return false;
  } else {
    *count = buffer.count;
    for (int i = 0; i < buffer.count; i++) add_element(j, spool_value_of(buffer.data[i]));
  }
  kvr_json_close(j);
  kvr_timespec_t ts;
  kvr_timespec(&ts);
  kvr_json_adduint64(j, "clock", static_cast<uint64_t>(ts.sec));
  kvr_json_adduint64(j, "ns", static_cast<uint64_t>(ts.ns));
  return true;
}

// What went wrong in an upload: the step and the reason.
struct upload_error_t {
  const char *step;
  const char *reason;
};

constexpr char NO_REPLY[] = "the server closed the connection without a reply";
constexpr char NOT_SUCCESS[] = "the server did not answer \"success\"";

// One exchange of `count` values with the server; SUCCEED once a reply came,
// *accepted then telling whether it said "success". On failure *err names
// the step and reason.
int upload(const KVR_ACTIVE_WORKER &w, const kvr_json &j, int count, upload_error_t *err, bool *accepted) {
  kvr_sock_t s;
  int timeout = std::min(CONFIG_TIMEOUT * count, MAX_UPLOAD_TIMEOUT);
  *err = {"[connect] ", nullptr};
  if (kvr_tls_connect(&s, CONFIG_SOURCE_IP, w.host, w.port, timeout) != SUCCEED) {
    err->reason = kvr_tcp_strerror();
    return FAIL;
  }
  int ret = FAIL;
  kavrel_log(LVL_DEBUG, "JSON before sending [%s]", j.buffer);
  err->step = "[send] ";
  if (kvr_tcp_send_ext(&s, j.buffer, KVR_TCP_FRAMED, 0) == SUCCEED) {
    char *reply;
    err->step = "[recv] ";
    ssize_t received = kvr_tcp_recv_ext(&s, &reply, 0, 0);
    if (received == 0) err->reason = NO_REPLY;
    if (received > 0) {
      kavrel_log(LVL_DEBUG, "JSON back [%s]", reply);
      *accepted = check_response(reply) == SUCCEED;
      kavrel_log(LVL_DEBUG, "%s", *accepted ? "OK" : "NOT OK");
      ret = SUCCEED;
    }
  }
  if (ret != SUCCEED && err->reason == nullptr) err->reason = kvr_tcp_strerror();
  kvr_tcp_close(&s);
  return ret;
}

void empty_buffer(KVR_ACTIVE_BUFFER &buffer, int now) {
  for (int i = 0; i < buffer.count; i++) free_element(&buffer.data[i]);
  buffer.count = 0;
  buffer.pcount = 0;
  buffer.lastsent = now;
}

// The position of the value that makes room for a new one in a full buffer,
// or -1. A log line is never chosen: it would be lost for good, since its
// position has already moved past it.
int find_victim(const KVR_ACTIVE_BUFFER &buffer, const char *host, const char *key, unsigned char persistent) {
  if (persistent == 0) {
    for (int i = 0; i < buffer.count; i++) {
      const auto &el = buffer.data[i];
      if (el.persistent == 0 && strcmp(el.host, host) == 0 && strcmp(el.key, key) == 0) return i;
    }
  }
  for (int i = 0; i < buffer.count; i++)
    if (buffer.data[i].persistent == 0) return i;
  return -1;
}

// The free position for a new value, or -1 when there is none.
int take_position(KVR_ACTIVE_BUFFER &buffer, const char *host, const char *key, unsigned char persistent) {
  if (buffer.count < CONFIG_BUFFER_SIZE) {
    kavrel_log(LVL_DEBUG, "buffer: new element %d", buffer.count);
    return buffer.count++;
  }
  int victim = find_victim(buffer, host, key, persistent);
  if (victim == -1) return -1;
  auto *data = buffer.data;
  kavrel_log(LVL_DEBUG, "remove element [%d] Key:'%s:%s'", victim, data[victim].host, data[victim].key);
  free_element(&data[victim]);
  memmove(&data[victim], &data[victim + 1],
          sizeof(data[0]) * static_cast<size_t>(CONFIG_BUFFER_SIZE - victim - 1));
  kavrel_log(LVL_DEBUG, "buffer full: new element %d", buffer.count - 1);
  return CONFIG_BUFFER_SIZE - 1;
}

int end_process_value(int ret) {
  kavrel_log(LVL_DEBUG, "End of %s():%s", "process_value", kvr_result_string(ret));
  return ret;
}

// The file failed a write: values go into memory until a retry succeeds.
void file_failed(KVR_ACTIVE_BUFFER &buffer, int now) {
  buffer.spool_failed = now;
  if (now - buffer.spool_warned < FILE_RETRY) return;
  // No error: the memory held log lines that a file full of them refused.
  int error = buffer.spool->error;
  kavrel_log(LVL_WARN, "cannot write to buffer file \"%s\": %s; values are kept in memory",
             buffer.spool->path.c_str(), error != 0 ? kvr_strerror(error) : "full of log lines");
  buffer.spool_warned = now;
}

// Moves the values that waited in memory into the file, oldest first, so
// that they keep their place before the new ones; true when all went.
bool move_memory_to_file(KVR_ACTIVE_BUFFER &buffer) {
  int moved = 0;
  while (moved < buffer.count && spool_append(buffer.spool, spool_value_of(buffer.data[moved])) == SUCCEED) moved++;
  int pmoved = 0;
  for (int i = 0; i < moved; i++) {
    pmoved += buffer.data[i].persistent;
    free_element(&buffer.data[i]);
  }
  memmove(&buffer.data[0], &buffer.data[moved], sizeof(buffer.data[0]) * static_cast<size_t>(buffer.count - moved));
  buffer.count -= moved;
  buffer.pcount -= pmoved;
  return buffer.count == 0;
}

// Writes one value into the file: SUCCEED, FAIL for a log line that finds
// the file full of log lines, NOT_SPOOLED when the file cannot be written
// (now, or since the last failure less than a minute ago).
int spool_value(KVR_ACTIVE_BUFFER &buffer, const KVR_ACTIVE_VALUE &v) {
  int now = now_seconds();
  if (buffer.spool_failed != 0) {
    if (now - buffer.spool_failed < FILE_RETRY) return NOT_SPOOLED;
    if (!move_memory_to_file(buffer)) {
      file_failed(buffer, now);
      return NOT_SPOOLED;
    }
    kavrel_log(LVL_WARN, "buffer file \"%s\" is written again", buffer.spool->path.c_str());
    buffer.spool_failed = 0;
  }
  spool_value_t sv{v.host, v.key, v.value, v.source, v.lastlogsize != nullptr ? *v.lastlogsize : 0,
                   v.mtime != nullptr ? *v.mtime : 0, v.timestamp != nullptr ? static_cast<int>(*v.timestamp) : 0,
                   v.severity != nullptr ? *v.severity : 0,
                   v.logeventid != nullptr ? static_cast<int>(*v.logeventid) : 0, {}, v.persistent};
  kvr_timespec(&sv.ts);
  int rc = spool_append(buffer.spool, sv);
  if (rc == SUCCEED) return SUCCEED;
  if (rc == SPOOL_FULL) {
    buffer.spool_full = true;
    kavrel_log(LVL_WARN, "buffer is full, cannot store persistent value");
    return FAIL;
  }
  file_failed(buffer, now);
  return NOT_SPOOLED;
}

void remember_position(const spool_value_t &v, void *ctx) {
  if (v.persistent != 0)
    static_cast<KVR_ACTIVE_BUFFER *>(ctx)->spooled_positions[v.key] = {v.lastlogsize, v.mtime};
}

// The server answered "success" to the `count` values of the upload.
void acknowledge(KVR_ACTIVE_BUFFER &buffer, int count, bool from_file, int now) {
  if (!from_file) {
    empty_buffer(buffer, now);
    return;
  }
  if (spool_acknowledge(buffer.spool, static_cast<size_t>(count)) != SUCCEED)
    kavrel_log(LVL_WARN, "cannot mark values as sent in buffer file \"%s\": %s", buffer.spool->path.c_str(),
               kvr_strerror(buffer.spool->error));
  buffer.spool_full = false;
  buffer.lastsent = now;
}

// One upload of the values due; SUCCEED when the server took them.
int send_once(KVR_ACTIVE_WORKER *w, int now) {
  KVR_ACTIVE_BUFFER &buffer = w->buffer;
  kvr_json j;
  kvr_json_init(&j, KVR_JSON_STAT_BUF_LEN);
  int count;
  bool from_file, accepted = false;
  upload_error_t err{"[read] ", "cannot read the buffer file"};
  int ret = build_message(buffer, &j, &count, &from_file) ? upload(*w, j, count, &err, &accepted) : FAIL;
  kvr_json_free(&j);
  // Without a file, any complete answer ends the upload: the server refused
  // these values, and sending them again would block the buffer. With a
  // file, the values stay until the server takes them.
  if (ret == SUCCEED && !accepted && buffer.spool != nullptr) {
    ret = FAIL;
    err = {"[recv] ", NOT_SUCCESS};
  }

  if (ret == SUCCEED) {
    acknowledge(buffer, count, from_file, now);
    if (buffer.first_error != 0) {
      kavrel_log(LVL_WARN, "active check data upload to [%s:%u] is working again", w->host, w->port);
      buffer.first_error = 0;
    }
  } else {
    if (buffer.first_error == 0) {
      kavrel_log(LVL_WARN, "active check data upload to [%s:%u] started to fail (%s%s)", w->host, w->port, err.step,
                 err.reason);
      buffer.first_error = now;
    }
    kavrel_log(LVL_DEBUG, "send value error: %s %s", err.step, err.reason);
  }
  return ret;
}

// The upload when it is due. `drain`: a backlog in the file goes in
// consecutive uploads for up to BACKLOG_SECONDS (the main loop's call); a
// call for one value makes one upload at most, so that the checks of a pass
// are not held up.
int send_due(KVR_ACTIVE_WORKER *w, bool drain) {
  KVR_ACTIVE_BUFFER &buffer = w->buffer;
  kavrel_log(LVL_DEBUG, "In %s() host:'%s' port:%d values:%d/%d in file:%zu", "send_buffer", w->host, w->port,
             buffer.count, CONFIG_BUFFER_SIZE, spooled(buffer));
  int now = now_seconds();
  // The values written since the last call become durable, at most once a
  // second and so at most once per upload.
  if (buffer.spool != nullptr) spool_tick(buffer.spool, now);
  if (buffer.count == 0 && spooled(buffer) == 0) return SUCCEED;
  if (!must_send_now(buffer) && now - buffer.lastsent < CONFIG_BUFFER_SEND) {
    kavrel_log(LVL_DEBUG, "Will not send now. Now %d lastsent %d < %d", now, buffer.lastsent, CONFIG_BUFFER_SEND);
    return SUCCEED;
  }
  int ret;
  const double until = kvr_time() + BACKLOG_SECONDS;
  do {
    ret = send_once(w, now);
  } while (drain && ret == SUCCEED && spooled(buffer) != 0 && must_send_now(buffer) && kvr_time() < until);
  kavrel_log(LVL_DEBUG, "End of %s():%s", "send_buffer", kvr_result_string(ret));
  return ret;
}

}  // namespace

int send_buffer(KVR_ACTIVE_WORKER *w) { return send_due(w, true); }

void init_active_buffer(KVR_ACTIVE_BUFFER *buffer) {
  if (buffer->data != nullptr) return;
  kavrel_log(LVL_DEBUG, "Buffer: first allocation for %d elements", CONFIG_BUFFER_SIZE);
  buffer->data = static_cast<KVR_ACTIVE_BUFFER_ELEMENT *>(
      kvr_calloc(nullptr, static_cast<size_t>(CONFIG_BUFFER_SIZE), sizeof(KVR_ACTIVE_BUFFER_ELEMENT)));
  buffer->count = 0;
  buffer->pcount = 0;
  buffer->lastsent = now_seconds();
  buffer->first_error = 0;
}

int attach_buffer_file(KVR_ACTIVE_BUFFER *buffer, kvr_spool_t *spool) {
  buffer->spooled_positions.clear();
  if (spool_load(spool, remember_position, buffer) != SUCCEED) {
    buffer->spooled_positions.clear();
    return FAIL;
  }
  buffer->spool = spool;
  return SUCCEED;
}

bool buffer_takes_values(const KVR_ACTIVE_BUFFER &buffer) {
  return buffer.count < CONFIG_BUFFER_SIZE / 2 && !buffer.spool_full;
}

bool take_spooled_position(KVR_ACTIVE_BUFFER *buffer, const char *key_orig, uint64_t *lastlogsize, int *mtime) {
  auto found = buffer->spooled_positions.find(key_orig);
  if (found == buffer->spooled_positions.end()) return false;
  *lastlogsize = found->second.lastlogsize;
  *mtime = found->second.mtime;
  buffer->spooled_positions.erase(found);
  return true;
}

void free_active_buffer(KVR_ACTIVE_BUFFER *buffer) {
  if (buffer->data == nullptr) return;
  empty_buffer(*buffer, buffer->lastsent);
  kvr_free(buffer->data);
}

int check_response(char *response) {
  kavrel_log(LVL_DEBUG, "In %s() response:'%s'", "check_response", response);
  kvr_json_parse jp;
  char value[2048];
  int ret = FAIL;
  // Text that is not valid JSON, a missing "response" and a value other than exactly "success" all
  // give FAIL. The value buffer is then reused for the optional "info", which is only logged.
  if (kvr_json_open(response, &jp) == SUCCEED &&
      kvr_json_value_by_name(&jp, "response", value, sizeof(value)) == SUCCEED && strcmp(value, "success") == 0) {
    ret = SUCCEED;
    if (kvr_json_value_by_name(&jp, "info", value, sizeof(value)) == SUCCEED)
      kavrel_log(LVL_DEBUG, "Info from server: %s", value);
  }
  kavrel_log(LVL_DEBUG, "End of %s():%s", "check_response", kvr_result_string(ret));
  return ret;
}

int process_value(KVR_ACTIVE_WORKER *w, const KVR_ACTIVE_VALUE &v) {
  kavrel_log(LVL_DEBUG, "In %s() key:'%s:%s' value:'%s'", "process_value", v.host, v.key, v.value);
  send_due(w, false);

  KVR_ACTIVE_BUFFER &buffer = w->buffer;
  if (buffer.spool != nullptr) {
    int rc = spool_value(buffer, v);
    if (rc != NOT_SPOOLED) return end_process_value(rc);
  }
  if (v.persistent == 1 && buffer.pcount >= CONFIG_BUFFER_SIZE / 2) {
    kavrel_log(LVL_WARN, "buffer is full, cannot store persistent value");
    return end_process_value(FAIL);
  }
  int pos = take_position(buffer, v.host, v.key, v.persistent);
  if (pos == -1) {
    // Only log lines fill the buffer: this value waits for the next upload.
    kavrel_log(LVL_DEBUG, "buffer holds log lines only, value of '%s:%s' not stored", v.host, v.key);
    return end_process_value(SUCCEED);
  }

  KVR_ACTIVE_BUFFER_ELEMENT *el = &buffer.data[pos];
  memset(el, 0, sizeof(*el));
  el->host = kvr_strdup(nullptr, v.host);
  el->key = kvr_strdup(nullptr, v.key);
  el->value = kvr_strdup(nullptr, v.value);
  if (v.source != nullptr) el->source = kvr_strdup(nullptr, v.source);
  if (v.lastlogsize != nullptr) el->lastlogsize = *v.lastlogsize;
  if (v.mtime != nullptr) el->mtime = *v.mtime;
  if (v.timestamp != nullptr) el->timestamp = static_cast<int>(*v.timestamp);
  if (v.severity != nullptr) el->severity = *v.severity;
  if (v.logeventid != nullptr) el->logeventid = static_cast<int>(*v.logeventid);
  kvr_timespec(&el->ts);
  el->persistent = v.persistent;
  if (v.persistent == 1) buffer.pcount++;
  return end_process_value(SUCCEED);
}
