// The value buffer of an active-check process and its upload as one "agent
// data" message. Log lines are persistent values that are never pushed out;
// other values make room for newer ones when the buffer is full. The buffer
// belongs to its process alone.
#pragma once

#include <cstdint>

#include "kvrcommon/clock.h"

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

struct KVR_ACTIVE_BUFFER {
  KVR_ACTIVE_BUFFER_ELEMENT *data;
  int count;
  int pcount;
  int lastsent;
  int first_error;
};

extern KVR_ACTIVE_BUFFER buffer;

// Takes BufferSize zeroed elements when the buffer has no storage yet.
void init_active_buffer();
// Stores one value (texts are copied; the optional pointers may be null),
// after an upload if one is due. FAIL when a persistent value finds the
// persistent half full: nothing is stored then.
int process_value(const char *server, unsigned short port, const char *host, const char *key, const char *value,
                  const uint64_t *lastlogsize, const int *mtime, const unsigned long *timestamp,
                  const char *source, const unsigned short *severity, const unsigned long *logeventid,
                  unsigned char persistent);
// Uploads the buffer when it is due; SUCCEED when it was not due or the
// server received it (the buffer is then empty), FAIL with every value kept.
int send_buffer(const char *host, unsigned short port);
// Whether an upload reply says "success".
int check_response(char *response);
