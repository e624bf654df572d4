// The value buffer of an active-check process and its upload. Each process
// has its own buffer; nothing here is shared between processes.
#include "kavrel_agent/active_buffer.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrcomms/comms.h"
#include "kvrjson/json.h"
#include "kvrlog/log.h"

// process_value, send_buffer and their helpers work on this one object. data has
// CONFIG_BUFFER_SIZE slots; the first count of them are filled, in order of arrival, and pcount of
// those are persistent. first_error is the time at which uploads began to fail, or 0 while they
// work. init_active_buffer must run before process_value, which writes into data without checking
// that it was allocated.
KVR_ACTIVE_BUFFER buffer;

namespace {

constexpr int MAX_UPLOAD_TIMEOUT = 60;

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

// Whether the buffer must go now whatever BufferSend says: the persistent
// half is full, or the whole buffer is.
bool must_send_now() { return buffer.pcount >= CONFIG_BUFFER_SIZE / 2 || buffer.count >= CONFIG_BUFFER_SIZE; }

// Optional fields that are zero or null are left out, so the message does not distinguish a zero
// from a field that was not given: a value stored with lastlogsize 0 goes out without it.
void add_element(kvr_json *j, const KVR_ACTIVE_BUFFER_ELEMENT &el) {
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

void build_message(kvr_json *j) {
  kvr_json_addstring(j, "request", "agent data", KVR_JSON_TYPE_STRING);
  kvr_json_addarray(j, "data");
  for (int i = 0; i < buffer.count; i++) add_element(j, buffer.data[i]);
  // Closes the "data" array, so that the clock and ns below belong to the message itself. They
  // tell when it was built, while each element carries the time at which its value was stored.
  kvr_json_close(j);
  kvr_timespec_t ts;
  kvr_timespec(&ts);
  kvr_json_adduint64(j, "clock", static_cast<uint64_t>(ts.sec));
  kvr_json_adduint64(j, "ns", static_cast<uint64_t>(ts.ns));
}

// What went wrong in an upload: the step and the reason.
struct upload_error_t {
  const char *step;
  const char *reason;
};

constexpr char NO_REPLY[] = "the server closed the connection without a reply";

// One exchange with the server; on failure *err names the step and reason.
int upload(const char *host, unsigned short port, const kvr_json &j, upload_error_t *err) {
  kvr_sock_t s;
  // The timeout grows with the number of values up to the cap: with CONFIG_TIMEOUT 3, 10 values
  // give 30, while 25 values would give 75 and are cut to 60. send_buffer does not come here with
  // an empty buffer, so the product is not 0.
  int timeout = std::min(CONFIG_TIMEOUT * buffer.count, MAX_UPLOAD_TIMEOUT);
  *err = {"[connect] ", nullptr};
  if (kvr_tcp_connect(&s, CONFIG_SOURCE_IP, host, port, timeout) != SUCCEED) {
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
    // A count of 0 means that the peer closed the connection, which is not a socket error, so it
    // gets its own text. The fallback below fills the reason only while it is still null.
    if (received == 0) err->reason = NO_REPLY;
    if (received > 0) {
      kavrel_log(LVL_DEBUG, "JSON back [%s]", reply);
      // A reply other than "success" still ends the upload: the server
      // refused these values, and sending them again would block the buffer.
      kavrel_log(LVL_DEBUG, "%s", check_response(reply) == SUCCEED ? "OK" : "NOT OK");
      ret = SUCCEED;
    }
  }
  // Covers a failed send and a failed receive. The error text is fetched before the close, so that
  // closing the socket cannot replace it.
  if (ret != SUCCEED && err->reason == nullptr) err->reason = kvr_tcp_strerror();
  kvr_tcp_close(&s);
  return ret;
}

// `now` was taken before the upload began, so the BufferSend interval runs from the start of the
// exchange and not from its end.
void empty_buffer(int now) {
  for (int i = 0; i < buffer.count; i++) free_element(&buffer.data[i]);
  buffer.count = 0;
  buffer.pcount = 0;
  buffer.lastsent = now;
}

// The position of the value that makes room for a new one in a full buffer,
// or -1. A log line is never chosen: it would be lost for good, since its
// position has already moved past it.
int find_victim(const char *host, const char *key, unsigned char persistent) {
  // An ordinary value first replaces the oldest ordinary value of the same host and key, so a
  // frequent check pushes out its own history before that of others. A persistent value skips this
  // search and takes the place of the oldest ordinary value of whatever key.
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
int take_position(const char *host, const char *key, unsigned char persistent) {
  if (buffer.count < CONFIG_BUFFER_SIZE) {
    kavrel_log(LVL_DEBUG, "buffer: new element %d", buffer.count);
    // The slot counts as filled from here on, so the caller must write it before anything walks
    // the buffer.
    return buffer.count++;
  }
  int victim = find_victim(host, key, persistent);
  if (victim == -1) return -1;
  auto *data = buffer.data;
  kavrel_log(LVL_DEBUG, "remove element [%d] Key:'%s:%s'", victim, data[victim].host, data[victim].key);
  free_element(&data[victim]);
  // Closes the gap and keeps the order of arrival, on which find_victim relies to find the oldest
  // value. With 5 slots and victim 1, three elements move from 2..4 to 1..3 and slot 4 becomes
  // free. count stays at 5, and pcount is unchanged because the victim was not persistent.
  memmove(&data[victim], &data[victim + 1],
          sizeof(data[0]) * static_cast<size_t>(CONFIG_BUFFER_SIZE - victim - 1));
  kavrel_log(LVL_DEBUG, "buffer full: new element %d", buffer.count - 1);
  return CONFIG_BUFFER_SIZE - 1;
}

int end_process_value(int ret) {
  kavrel_log(LVL_DEBUG, "End of %s():%s", "process_value", kvr_result_string(ret));
  return ret;
}

}  // namespace

void init_active_buffer() {
  // A repeated call keeps the stored values and the upload state.
  if (buffer.data != nullptr) return;
  kavrel_log(LVL_DEBUG, "Buffer: first allocation for %d elements", CONFIG_BUFFER_SIZE);
  buffer.data = static_cast<KVR_ACTIVE_BUFFER_ELEMENT *>(
      kvr_calloc(nullptr, static_cast<size_t>(CONFIG_BUFFER_SIZE), sizeof(KVR_ACTIVE_BUFFER_ELEMENT)));
  buffer.count = 0;
  buffer.pcount = 0;
  buffer.lastsent = now_seconds();
  buffer.first_error = 0;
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

int send_buffer(const char *host, unsigned short port) {
  kavrel_log(LVL_DEBUG, "In %s() host:'%s' port:%d values:%d/%d", "send_buffer", host, port, buffer.count,
             CONFIG_BUFFER_SIZE);
  if (buffer.count == 0) return SUCCEED;
  int now = now_seconds();
  // Before the interval has passed, only a full buffer or a full persistent half forces an upload.
  // With BufferSize 100 and BufferSend 5, 20 ordinary values wait until 5 seconds after lastsent,
  // but the 50th persistent value makes the next call send at once.
  if (!must_send_now() && now - buffer.lastsent < CONFIG_BUFFER_SEND) {
    kavrel_log(LVL_DEBUG, "Will not send now. Now %d lastsent %d < %d", now, buffer.lastsent, CONFIG_BUFFER_SEND);
    return SUCCEED;
  }

  kvr_json j;
  kvr_json_init(&j, KVR_JSON_STAT_BUF_LEN);
  build_message(&j);
  upload_error_t err;
  int ret = upload(host, port, j, &err);
  kvr_json_free(&j);

  if (ret == SUCCEED) {
    empty_buffer(now);
    if (buffer.first_error != 0) {
      kavrel_log(LVL_WARN, "active check data upload to [%s:%u] is working again", host, port);
      buffer.first_error = 0;
    }
  } else {
    // Only the first failure of a series is logged as a warning. lastsent is left alone, so an
    // upload that was due stays due and the next call tries again.
    if (buffer.first_error == 0) {
      kavrel_log(LVL_WARN, "active check data upload to [%s:%u] started to fail (%s%s)", host, port, err.step,
                 err.reason);
      buffer.first_error = now;
    }
    kavrel_log(LVL_DEBUG, "send value error: %s %s", err.step, err.reason);
  }
  kavrel_log(LVL_DEBUG, "End of %s():%s", "send_buffer", kvr_result_string(ret));
  return ret;
}

int process_value(const char *server, unsigned short port, const char *host, const char *key, const char *value,
                  const uint64_t *lastlogsize, const int *mtime, const unsigned long *timestamp,
                  const char *source, const unsigned short *severity, const unsigned long *logeventid,
                  unsigned char persistent) {
  kavrel_log(LVL_DEBUG, "In %s() key:'%s:%s' value:'%s'", "process_value", host, key, value);
  // The upload comes first because it may empty the buffer and so make room; the limits below must
  // be tested on what remains. Its result is not needed: after a failure the values are still
  // there and the new one is added to them.
  send_buffer(server, port);

  // Persistent values may take at most half of the slots, which leaves ordinary ones to evict when
  // the buffer is full. With BufferSize 5 the limit is 2, so at least 3 of 5 filled slots can be
  // replaced. On FAIL the caller must keep its log position and offer the line again.
  if (persistent == 1 && buffer.pcount >= CONFIG_BUFFER_SIZE / 2) {
    kavrel_log(LVL_WARN, "buffer is full, cannot store persistent value");
    return end_process_value(FAIL);
  }
  int pos = take_position(host, key, persistent);
  if (pos == -1) {
    // Only log lines fill the buffer: this value waits for the next upload.
    kavrel_log(LVL_DEBUG, "buffer holds log lines only, value of '%s:%s' not stored", host, key);
    return end_process_value(SUCCEED);
  }

  KVR_ACTIVE_BUFFER_ELEMENT *el = &buffer.data[pos];
  // After a shift this slot still holds the pointers of the element that moved down. Without the
  // clearing, a null source would leave the old pointer here, and the same text would be freed
  // twice.
  memset(el, 0, sizeof(*el));
  el->host = kvr_strdup(nullptr, host);
  el->key = kvr_strdup(nullptr, key);
  el->value = kvr_strdup(nullptr, value);
  if (source != nullptr) el->source = kvr_strdup(nullptr, source);
  if (lastlogsize != nullptr) el->lastlogsize = *lastlogsize;
  if (mtime != nullptr) el->mtime = *mtime;
  if (timestamp != nullptr) el->timestamp = static_cast<int>(*timestamp);
  if (severity != nullptr) el->severity = *severity;
  if (logeventid != nullptr) el->logeventid = static_cast<int>(*logeventid);
  kvr_timespec(&el->ts);
  el->persistent = persistent;
  if (persistent == 1) buffer.pcount++;
  return end_process_value(SUCCEED);
}
