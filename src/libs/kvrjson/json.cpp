// The JSON writer and the per-process error text shared with the reader.
// A writer is a caller-owned record; small documents stay in its internal
// 4096-byte storage and only larger ones take a heap block.
#include "kvrjson/json.h"

#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/str.h"
#include "kvrcommon/utf8.h"

namespace {

char kvr_json_strerror_message[255];

// A writer operation without a writer is a programming error.
void check_writer(const kvr_json *j) {
  if (j == nullptr) {
    kvr_error("JSON writer used without a writer record");
    exit(EXIT_FAILURE);
  }
}

// Makes room for `need` bytes (terminating NUL included).
void json_realloc(kvr_json *j, size_t need) {
  if (j->buffer == nullptr) {
    if (need <= sizeof(j->buf_stat)) {
      j->buffer = j->buf_stat;
      j->buffer_allocated = sizeof(j->buf_stat);
    } else {
      j->buffer = static_cast<char *>(kvr_malloc(nullptr, need));
      j->buffer_allocated = need;
    }
    return;
  }
  if (j->buffer_allocated >= need) return;
  if (j->buffer_allocated == 0) j->buffer_allocated = 1024;
  while (j->buffer_allocated < need) j->buffer_allocated *= 2;
  if (j->buffer == j->buf_stat) {
    j->buffer = static_cast<char *>(kvr_malloc(nullptr, j->buffer_allocated));
    memcpy(j->buffer, j->buf_stat, sizeof(j->buf_stat));
  } else {
    j->buffer = static_cast<char *>(kvr_realloc(j->buffer, j->buffer_allocated));
  }
}

// Escape written for a byte that JSON does not allow raw, or 0 when the byte
// has a two-character escape of its own.
constexpr char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '/': return '/';
    case '\\': return '\\';
    default: return '\0';
  }
}

// What a byte of a text becomes in a JSON string: kRaw is copied as it is,
// kUtf8 starts a multibyte sequence that is checked, the others are the
// length of their escape. The terminating NUL is not raw, so a run of raw
// bytes ends at it.
enum byte_class : unsigned char { kUtf8 = 0, kRaw = 1, kShortEscape = 2, kUnicodeEscape = 6 };

constexpr std::array<byte_class, 256> kByteClass = [] {
  std::array<byte_class, 256> table{};
  for (int c = 0; c < 256; c++) {
    auto b = static_cast<unsigned char>(c);
    table[b] = b >= 0x80                  ? kUtf8
               : short_escape(b) != '\0' ? kShortEscape
               : b < 0x20                 ? kUnicodeEscape
                                          : kRaw;
  }
  return table;
}();

// The end of the run of raw bytes that starts at `p`: log lines and values
// are mostly such runs, which are measured and copied whole.
const unsigned char *raw_run_end(const unsigned char *p) {
  while (kByteClass[*p] == kRaw) p++;
  return p;
}

size_t json_stringsize(const char *string, kvr_json_type_t type) {
  if (string == nullptr) return 4;
  size_t len = 0;
  for (const auto *p = reinterpret_cast<const unsigned char *>(string);;) {
    const unsigned char *run = p;
    p = raw_run_end(p);
    len += static_cast<size_t>(p - run);
    if (*p == '\0') break;
    if (kByteClass[*p] == kUtf8) {
      size_t seq = kvr_utf8_seq_len(p);
      len += seq == 0 ? size_t{kUnicodeEscape} : seq;
      p += seq == 0 ? 1 : seq;
      continue;
    }
    len += kByteClass[*p];
    p++;
  }
  return type == KVR_JSON_TYPE_STRING ? len + 2 : len;
}

char *write_unicode_escape(char *out, const char prefix[2], unsigned char c) {
  *out++ = '\\';
  *out++ = 'u';
  *out++ = prefix[0];
  *out++ = prefix[1];
  *out++ = kvr_num2hex(c >> 4);
  *out++ = kvr_num2hex(c & 0x0f);
  return out;
}

// Bytes of a text outside valid UTF-8 sequences are written as the escape
// \udcXX, the form in which decoders that keep undecodable bytes (Python's
// "surrogateescape", and our own reader) get the original byte back. Raw,
// they would make the document invalid JSON.
//
// Writes the escaped value at `out`; returns the position after it.
char *json_insstring(char *out, const char *string, kvr_json_type_t type) {
  if (string == nullptr) {
    memcpy(out, "null", 4);
    return out + 4;
  }
  if (type == KVR_JSON_TYPE_STRING) *out++ = '"';
  for (const auto *p = reinterpret_cast<const unsigned char *>(string);;) {
    const unsigned char *run = p;
    p = raw_run_end(p);
    memcpy(out, run, static_cast<size_t>(p - run));
    out += p - run;
    if (*p == '\0') break;
    if (kByteClass[*p] == kUtf8) {
      size_t seq = kvr_utf8_seq_len(p);
      if (seq == 0) {
        out = write_unicode_escape(out, "dc", *p++);
      } else {
        memcpy(out, p, seq);
        out += seq;
        p += seq;
      }
      continue;
    }
    if (char e = short_escape(*p); e != '\0') {
      *out++ = '\\';
      *out++ = e;
    } else {
      out = write_unicode_escape(out, "00", *p);
    }
    p++;
  }
  if (type == KVR_JSON_TYPE_STRING) *out++ = '"';
  return out;
}

// Opens a gap of `space` bytes at the insertion point.
char *open_gap(kvr_json *j, size_t space) {
  json_realloc(j, j->buffer_size + space + 1);
  char *at = j->buffer + j->buffer_offset;
  memmove(at + space, at, j->buffer_size - j->buffer_offset + 1);
  return at;
}

char *write_indent(char *out, int level) {
  *out++ = '\n';
  memset(out, '\t', static_cast<size_t>(level));
  return out + level;
}

// Writes the quoted name and the colon.
char *write_name(char *out, const char *name) {
  out = json_insstring(out, name, KVR_JSON_TYPE_STRING);
  *out++ = ':';
  return out;
}

void json_add_container(kvr_json *j, const char *name, bool object) {
  check_writer(j);
  size_t space = 2;
  if (j->status == KVR_JSON_COMMA) space++;
  if (j->level > 0) space += 1 + static_cast<size_t>(j->level);
  if (name != nullptr) space += json_stringsize(name, KVR_JSON_TYPE_STRING) + 1;

  char *out = open_gap(j, space);
  if (j->status == KVR_JSON_COMMA) *out++ = ',';
  if (j->level > 0) out = write_indent(out, j->level);
  if (name != nullptr) out = write_name(out, name);
  *out++ = object ? '{' : '[';
  *out = object ? '}' : ']';

  j->buffer_offset = static_cast<size_t>(out - j->buffer);
  j->buffer_size += space;
  j->level++;
  j->status = KVR_JSON_EMPTY;
}

}  // namespace

void kvr_json_init(kvr_json *j, size_t allocate) {
  check_writer(j);
  j->buffer = nullptr;
  j->buffer_allocated = 0;
  j->buffer_offset = 0;
  j->buffer_size = 0;
  j->status = KVR_JSON_EMPTY;
  j->level = 0;
  json_realloc(j, allocate);
  *j->buffer = '\0';
  kvr_json_addobject(j, nullptr);
}

void kvr_json_free(kvr_json *j) {
  check_writer(j);
  if (j->buffer != j->buf_stat) kvr_free(j->buffer);
}

void kvr_json_addobject(kvr_json *j, const char *name) { json_add_container(j, name, true); }

void kvr_json_addarray(kvr_json *j, const char *name) { json_add_container(j, name, false); }

void kvr_json_addstring(kvr_json *j, const char *name, const char *string, kvr_json_type_t type) {
  check_writer(j);
  size_t space = json_stringsize(string, type);
  if (j->status == KVR_JSON_COMMA) space++;
  if (name != nullptr) space += 1 + static_cast<size_t>(j->level) + json_stringsize(name, KVR_JSON_TYPE_STRING) + 1;

  char *out = open_gap(j, space);
  if (j->status == KVR_JSON_COMMA) *out++ = ',';
  if (name != nullptr) out = write_name(write_indent(out, j->level), name);
  out = json_insstring(out, string, type);

  j->buffer_offset = static_cast<size_t>(out - j->buffer);
  j->buffer_size += space;
  j->status = KVR_JSON_COMMA;
}

void kvr_json_adduint64(kvr_json *j, const char *name, uint64_t value) {
  // Every value and log line carries several numbers: printf's machinery
  // costs more than the rest of their writing.
  char buffer[21];
  *std::to_chars(buffer, buffer + sizeof(buffer) - 1, value).ptr = '\0';
  kvr_json_addstring(j, name, buffer, KVR_JSON_TYPE_INT);
}

int kvr_json_close(kvr_json *j) {
  check_writer(j);
  if (j->level == 1) {
    kvr_set_json_strerror("cannot close top level object");
    return FAIL;
  }
  j->level--;
  j->buffer_offset++;
  j->status = KVR_JSON_COMMA;
  return SUCCEED;
}

void kvr_set_json_strerror(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  kvr_vsnprintf(kvr_json_strerror_message, sizeof(kvr_json_strerror_message), fmt, args);
  va_end(args);
}

const char *kvr_json_strerror() {
  kvr_json_strerror_message[sizeof(kvr_json_strerror_message) - 1] = '\0';
  return kvr_json_strerror_message;
}
