// The value buffer of an active-check process and its upload as one "agent
// data" message. Log lines are persistent values that are never pushed out;
// other values make room for newer ones when the buffer is full. The buffer
// belongs to its worker alone.
//
// With BufferFile set, the worker's file (active_spool.h) is the buffer: a
// value is written there as it arrives and leaves it when the server answered
// "success"; an upload carries at most BufferSize values. The memory buffer
// then only holds what arrives while the file cannot be written.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "kavrel_agent/active_spool.h"
#include "kvrcommon/clock.h"

struct KVR_ACTIVE_WORKER;

struct KVR_ACTIVE_BUFFER_ELEMENT {
  char *host;
  char *key;
  char *value;
  uint64_t lastlogsize;
  int timestamp;
  char *source;
  int severity;
  kvr_timespec_t ts;
  int logeventid;
  int mtime;
  unsigned char persistent;
};

// Where the last log line in the file left a log check, by key_orig.
struct spooled_position_t {
  uint64_t lastlogsize;
  int mtime;
};

struct KVR_ACTIVE_BUFFER {
  KVR_ACTIVE_BUFFER_ELEMENT *data;
  int count;
  int pcount;
  int lastsent;
  int first_error;
  // The worker's file, or null without BufferFile.
  kvr_spool_t *spool;
  // When the file last failed a write (0 while it works), and when that was
  // last said.
  int spool_failed;
  int spool_warned;
  // The file refused a log line: reading waits until an upload frees room.
  bool spool_full;
  // Positions of the log checks from the lines found in the file at start,
  // each taken by the first check list that names its check.
  std::unordered_map<std::string, spooled_position_t> spooled_positions;
};

// One value for the buffer. Texts are copied; the optional members are
// left out of the upload while they are null.
struct KVR_ACTIVE_VALUE {
  const char *host = nullptr;
  const char *key = nullptr;
  const char *value = nullptr;
  const uint64_t *lastlogsize = nullptr;
  const int *mtime = nullptr;
  const unsigned long *timestamp = nullptr;
  const char *source = nullptr;
  const unsigned short *severity = nullptr;
  const unsigned long *logeventid = nullptr;
  unsigned char persistent = 0;
};

// Takes BufferSize zeroed elements when the buffer has no storage yet.
void init_active_buffer(KVR_ACTIVE_BUFFER *buffer);
// Gives the buffer its file and reads the values left in it, which go first.
// FAIL when the file cannot be read: the buffer then works in memory only.
int attach_buffer_file(KVR_ACTIVE_BUFFER *buffer, kvr_spool_t *spool);
// Whether the buffer takes the values of another pass over the checks.
bool buffer_takes_values(const KVR_ACTIVE_BUFFER &buffer);
// The position that the file holds for the log check `key_orig`, once: true
// and *lastlogsize, *mtime set when there is one.
bool take_spooled_position(KVR_ACTIVE_BUFFER *buffer, const char *key_orig, uint64_t *lastlogsize, int *mtime);
// Frees the values held and the storage.
void free_active_buffer(KVR_ACTIVE_BUFFER *buffer);
// Stores one value in the worker's buffer, after an upload to the worker's
// server if one is due. FAIL when a persistent value finds the persistent
// half full (or the file full of log lines): nothing is stored then.
int process_value(KVR_ACTIVE_WORKER *w, const KVR_ACTIVE_VALUE &value);
// Uploads the worker's buffer to its server when it is due; SUCCEED when it
// was not due or the server received it (the buffer is then empty), FAIL
// with every value kept. With a file, only "success" takes values away, and
// a backlog goes in consecutive uploads for up to a second.
int send_buffer(KVR_ACTIVE_WORKER *w);
// Whether an upload reply says "success".
int check_response(char *response);
