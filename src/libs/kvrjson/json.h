// JSON for the active protocol and the discovery items: a writer that builds
// one pretty-printed document in a growing buffer, and a reader that walks a
// received document in place without allocating. The error text of the last
// failed operation is one per process; nothing else is shared.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t KVR_JSON_STAT_BUF_LEN = 4096;

enum kvr_json_status_t { KVR_JSON_EMPTY = 0, KVR_JSON_COMMA = 1 };

enum kvr_json_type_t {
  KVR_JSON_TYPE_UNKNOWN = 0,
  KVR_JSON_TYPE_STRING = 1,
  KVR_JSON_TYPE_INT = 2,
  KVR_JSON_TYPE_ARRAY = 3,
  KVR_JSON_TYPE_OBJECT = 4,
  KVR_JSON_TYPE_NULL = 5,
};

// The writer. The text in `buffer` is always a complete document; members are
// inserted at `buffer_offset`, in front of the closing brackets.
struct kvr_json {
  char *buffer;
  char buf_stat[KVR_JSON_STAT_BUF_LEN];
  size_t buffer_allocated;
  size_t buffer_offset;
  size_t buffer_size;
  kvr_json_status_t status;
  int level;
};

// The reader's cursor over one object or array of the caller's text.
struct kvr_json_parse {
  const char *start;
  const char *end;
};

// Resets the writer and opens the top-level object: text "{}", level 1.
void kvr_json_init(kvr_json *j, size_t allocate);
// Releases the heap block the text moved to, if any.
void kvr_json_free(kvr_json *j);
// Open an object or array inside the innermost container; `name` is null
// inside arrays.
void kvr_json_addobject(kvr_json *j, const char *name);
void kvr_json_addarray(kvr_json *j, const char *name);
// Adds one scalar; STRING values are quoted, INT values are not, a null value
// is written as null.
void kvr_json_addstring(kvr_json *j, const char *name, const char *string, kvr_json_type_t type);
void kvr_json_adduint64(kvr_json *j, const char *name, uint64_t value);
// Closes the innermost container; FAIL for the top-level object.
int kvr_json_close(kvr_json *j);

// Compacts `buffer` in place (blanks outside strings are removed) and points
// the cursor at its top-level object; FAIL unless the whole text is one object.
int kvr_json_open(char *buffer, kvr_json_parse *jp);
// Position of the element after `p` (the first one for null), or null.
const char *kvr_json_next(const kvr_json_parse *jp, const char *p);
// Decodes the next member's name into `name` (len bytes, always terminated)
// and returns the position of its value, or null.
const char *kvr_json_pair_next(const kvr_json_parse *jp, const char *p, char *name, size_t len);
// Position of the value of the first member called `name`, or null.
const char *kvr_json_pair_by_name(const kvr_json_parse *jp, const char *name);
// SUCCEED with the member's scalar value decoded into `string` (len bytes;
// null decodes as ""), FAIL for a missing member or a non-scalar value.
int kvr_json_value_by_name(const kvr_json_parse *jp, const char *name, char *string, size_t len);
// SUCCEED with `jp` covering the object or array that starts at `p`.
int kvr_json_brackets_open(const char *p, kvr_json_parse *jp);
int kvr_json_brackets_by_name(const kvr_json_parse *jp, const char *name, kvr_json_parse *out);

// Decodes the scalar at `p` into `string`; returns the position after it, or
// null for an object, an array or an unknown value. `is_null`, when given,
// tells whether the value was null.
const char *kvr_json_decodevalue(const char *p, char *string, size_t len, int *is_null);

// The text of the last error of this process.
const char *kvr_json_strerror();
void kvr_set_json_strerror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
