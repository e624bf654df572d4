// The records of the active buffer's file on disk: a fixed file header, then
// records of a length, a checksum, a type and a payload. Value records carry
// one buffered value; commit records say where the unacknowledged values
// begin. Pure functions over bytes; nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kvrcommon/clock.h"

// "KVRSPOOL", the format version and four reserved bytes.
inline constexpr size_t SPOOL_HEADER_LEN = 16;
inline constexpr uint32_t SPOOL_FORMAT_VERSION = 1;
// Length (4 bytes), checksum of type and payload (4), type (1).
inline constexpr size_t SPOOL_RECORD_HEAD_LEN = 9;
// The largest payload a reader accepts: the largest file the settings allow.
inline constexpr uint32_t SPOOL_MAX_PAYLOAD = 1u << 30;

inline constexpr unsigned char SPOOL_VALUE = 'V';
inline constexpr unsigned char SPOOL_COMMIT = 'C';

// One buffered value. The texts point into the record they were decoded
// from (each followed by a NUL there) or at the caller's texts; `source` is
// null when the value has none.
struct spool_value_t {
  const char *host;
  const char *key;
  const char *value;
  const char *source;
  uint64_t lastlogsize;
  int mtime;
  int timestamp;
  int severity;
  int logeventid;
  kvr_timespec_t ts;
  unsigned char persistent;
};

// What spool_next_record found at the start of its input.
enum class spool_scan { record, cut, bad };

// The file header of this format.
std::string spool_header();
// Whether `data` starts with the header of this format.
bool spool_header_valid(std::string_view data);

// Appends one whole record of any type and payload to `out`.
void spool_encode_record(unsigned char type, std::string_view payload, std::string *out);
// Appends one whole value record, or commit record naming the file offset of
// the first unacknowledged value, to `out`.
void spool_encode_value(const spool_value_t &v, std::string *out);
void spool_encode_commit(uint64_t first_pending, std::string *out);

// Looks at the record at the start of `data`. `record`: *type, *payload (a
// view into data) and *len (the whole record) are set. `cut`: data ends
// inside a record whose head is sound. `bad`: the length is impossible or
// the checksum does not match.
spool_scan spool_next_record(std::string_view data, unsigned char *type, std::string_view *payload, size_t *len);
// The size of the whole record whose head starts `data`, or 0 when data is
// shorter than a head.
uint64_t spool_record_size(std::string_view data);
// Decodes a value payload into *v (texts point into payload); false when it
// is not a well-formed value.
bool spool_decode_value(std::string_view payload, spool_value_t *v);
// Decodes a commit payload; false when it is not one.
bool spool_decode_commit(std::string_view payload, uint64_t *first_pending);
