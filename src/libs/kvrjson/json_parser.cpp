// The JSON reader: walks a received document in place. kvr_json_open
// compacts the blanks outside strings once, so that every element position
// afterwards points at the element's first character. Nothing is allocated;
// failures leave their reason in the per-process error text.
#include <cctype>
#include <cstring>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/str.h"
#include "kvrjson/json.h"

namespace {

constexpr size_t MAX_NAME_LEN = 2048;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Removes the blanks outside strings from `p` on, in place.
void compact(char *p) {
  char *out = p;
  bool in_string = false;
  while (*p != '\0') {
    if (*p == '\\' && in_string) {
      *out++ = *p++;
      if (*p == '\0') break;
      *out++ = *p++;
      continue;
    }
    if (*p == '"') in_string = !in_string;
    if (in_string || !is_blank(*p)) *out++ = *p;
    p++;
  }
  *out = '\0';
}

enum class scan_step { go_on, found, failed };

// Walks [p, end) outside strings, counting the depth of brackets (one more
// after an opening bracket, one less after a closing one), and asks
// at(position, depth) at each bracket and comma. The text ends at `end` or
// at its NUL, whichever comes first (a null `end`: at the NUL), so that a
// caller need not measure the rest of a long document. Returns the position
// where it answered found; null where it answered failed or where the text
// ended, inside a string too.
template <typename At>
const char *scan_structure(const char *p, const char *end, At at) {
  int depth = 0;
  bool in_string = false;
  for (; p != end && *p != '\0'; p++) {
    if (in_string) {
      if (*p == '\\') {
        if (++p == end || *p == '\0') return nullptr;
      } else if (*p == '"') {
        in_string = false;
      }
      continue;
    }
    switch (*p) {
      case '"': in_string = true; continue;
      case '{':
      case '[': depth++; break;
      case '}':
      case ']': depth--; break;
      case ',': break;
      default: continue;
    }
    switch (at(p, depth)) {
      case scan_step::found: return p;
      case scan_step::failed: return nullptr;
      case scan_step::go_on: break;
    }
  }
  return nullptr;
}

// The bracket that closes the object or array opening at `p`, or null.
const char *json_rbracket(const char *p) {
  if (*p != '{' && *p != '[') return nullptr;
  char closing = *p == '{' ? '}' : ']';
  return scan_structure(p, nullptr, [closing](const char *at, int depth) {
    // Depth 0 comes back only at a closing bracket.
    if (depth != 0) return scan_step::go_on;
    return *at == closing ? scan_step::found : scan_step::failed;
  });
}

kvr_json_type_t json_type(const char *p) {
  if (*p == '"') return KVR_JSON_TYPE_STRING;
  if (*p == '-' || isdigit(static_cast<unsigned char>(*p))) return KVR_JSON_TYPE_INT;
  if (*p == '[') return KVR_JSON_TYPE_ARRAY;
  if (*p == '{') return KVR_JSON_TYPE_OBJECT;
  if (strncmp(p, "null", 4) == 0) return KVR_JSON_TYPE_NULL;
  kvr_set_json_strerror("Invalid type of JSON value \"%.64s\"", p);
  return KVR_JSON_TYPE_UNKNOWN;
}

bool is_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

unsigned char hex_digit(char c) { return kvr_hex2num(static_cast<char>(tolower(static_cast<unsigned char>(c)))); }

// The UTF-16 code unit of the four hexadecimal digits at `p`; false unless
// all four are there.
bool read_code_unit(const char *p, unsigned *unit) {
  unsigned value = 0;
  for (int i = 0; i < 4; i++) {
    if (!is_hex(p[i])) return false;
    value = (value << 4) | hex_digit(p[i]);
  }
  *unit = value;
  return true;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// Writes code point `cp` (at most U+10FFFF) as UTF-8; returns its length.
size_t encode_utf8(unsigned cp, char *out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xc0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3f));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (cp & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (cp & 0x3f));
  return 4;
}

// The character that one escape stands for, as UTF-8 bytes.
struct decoded_t {
  char bytes[4];
  size_t len;       // 0: the escape stands for nothing
  bool malformed;   // a surrogate without its partner
};

// Decodes "\uXXXX" (and the low half of a surrogate pair after it) at `p`,
// which points at the u; returns the position after it. Servers escape
// non-ASCII text this way, so it is decoded to UTF-8 rather than cut to a
// byte.
const char *decode_unicode(const char *p, decoded_t *d) {
  unsigned unit;
  if (!read_code_unit(p + 1, &unit)) return nullptr;
  p += 5;
  if (is_low_surrogate(unit)) {
    // \udc80 to \udcff alone carry one byte that was not valid UTF-8: the
    // form our writer (and Python's "surrogateescape") gives such bytes.
    if (unit >= 0xdc80 && unit <= 0xdcff) {
      d->bytes[0] = static_cast<char>(unit & 0xff);
      return p;
    }
    d->malformed = true;
    return p;
  }
  if (is_high_surrogate(unit)) {
    unsigned low;
    if (p[0] != '\\' || p[1] != 'u' || !read_code_unit(p + 2, &low) || !is_low_surrogate(low)) {
      d->malformed = true;
      return p;
    }
    unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    p += 6;
  }
  d->len = encode_utf8(unit, d->bytes);
  return p;
}

// Decodes the escape after a backslash at `p`; returns the position after it.
const char *decode_escape(const char *p, decoded_t *d) {
  d->len = 1;
  d->malformed = false;
  switch (*p) {
    case '"':
    case '\\':
    case '/': d->bytes[0] = *p; return p + 1;
    case 'b': d->bytes[0] = '\b'; return p + 1;
    case 'f': d->bytes[0] = '\f'; return p + 1;
    case 'n': d->bytes[0] = '\n'; return p + 1;
    case 'r': d->bytes[0] = '\r'; return p + 1;
    case 't': d->bytes[0] = '\t'; return p + 1;
    case 'u':
      if (const char *next = decode_unicode(p, d); next != nullptr) return next;
      break;
    default: break;
  }
  d->len = 0;
  // Said once per process: text from a peer could otherwise fill standard
  // error, which is the log file, one line per bad escape.
  static bool reported = false;
  if (!reported) kvr_error("ERROR [file:%s,line:%d] Something impossible has just happened.", __FILE__, __LINE__);
  reported = true;
  return *p == '\0' ? p : p + 1;
}

// Copies the string at `p` into `string` (len bytes, always terminated) and
// returns the position after its closing quote, or null when the text ends
// first or an escape is malformed. Once a character does not fit, the rest
// is skipped, so the copy never ends inside a UTF-8 sequence.
const char *json_decodestring(const char *p, char *string, size_t len) {
  if (*p != '"') return nullptr;
  size_t stored = 0;
  bool full = false, malformed = false;
  for (p++; *p != '\0' && *p != '"' && !malformed;) {
    decoded_t d{{*p++}, 1, false};
    if (d.bytes[0] == '\\') p = decode_escape(p, &d);
    malformed = d.malformed;
    if (malformed || full || d.len == 0) continue;
    if (stored + d.len < len) {
      memcpy(string + stored, d.bytes, d.len);
      stored += d.len;
    } else {
      full = true;
    }
  }
  if (len > 0) string[stored] = '\0';
  return *p == '"' && !malformed ? p + 1 : nullptr;
}

const char *json_decodeint(const char *p, char *string, size_t len) {
  size_t stored = 0;
  for (; *p == '-' || isdigit(static_cast<unsigned char>(*p)); p++)
    if (stored + 1 < len) string[stored++] = *p;
  if (len > 0) string[stored] = '\0';
  return *p == '\0' ? nullptr : p;
}

const char *json_decodenull(const char *p, char *string, size_t len) {
  if (len > 0) *string = '\0';
  return p + 4;
}

}  // namespace

const char *kvr_json_decodevalue(const char *p, char *string, size_t len, int *is_null) {
  switch (json_type(p)) {
    case KVR_JSON_TYPE_STRING:
      if (is_null != nullptr) *is_null = 0;
      return json_decodestring(p, string, len);
    case KVR_JSON_TYPE_INT:
      if (is_null != nullptr) *is_null = 0;
      return json_decodeint(p, string, len);
    case KVR_JSON_TYPE_NULL:
      if (is_null != nullptr) *is_null = 1;
      return json_decodenull(p, string, len);
    default: return nullptr;
  }
}

int kvr_json_open(char *buffer, kvr_json_parse *jp) {
  jp->start = nullptr;
  jp->end = nullptr;
  while (is_blank(*buffer)) buffer++;
  if (*buffer == '{') {
    compact(buffer);
    const char *end = json_rbracket(buffer);
    if (end != nullptr && end[1] == '\0') {
      jp->start = buffer;
      jp->end = end;
      return SUCCEED;
    }
  }
  kvr_set_json_strerror("Can't open JSON object \"%.64s\"", buffer);
  return FAIL;
}

const char *kvr_json_next(const kvr_json_parse *jp, const char *p) {
  if (jp->end == jp->start + 1) return nullptr;
  if (p == nullptr) return jp->start + 1;
  // The element ends at a comma of its own level; the container's closing
  // bracket (one level up) means there is no next element.
  const char *comma = scan_structure(p, jp->end + 1, [](const char *at, int depth) {
    if (depth < 0) return scan_step::failed;
    return *at == ',' && depth == 0 ? scan_step::found : scan_step::go_on;
  });
  return comma != nullptr ? comma + 1 : nullptr;
}

const char *kvr_json_pair_next(const kvr_json_parse *jp, const char *p, char *name, size_t len) {
  p = kvr_json_next(jp, p);
  if (p == nullptr || json_type(p) != KVR_JSON_TYPE_STRING) return nullptr;
  p = json_decodestring(p, name, len);
  if (p == nullptr || *p != ':') return nullptr;
  return p + 1;
}

const char *kvr_json_pair_by_name(const kvr_json_parse *jp, const char *name) {
  char buffer[MAX_NAME_LEN];
  const char *p = nullptr;
  while ((p = kvr_json_pair_next(jp, p, buffer, sizeof(buffer))) != nullptr) {
    if (strcmp(name, buffer) == 0) return p;
  }
  kvr_set_json_strerror("Can't find pair with name \"%s\"", name);
  return nullptr;
}

int kvr_json_value_by_name(const kvr_json_parse *jp, const char *name, char *string, size_t len) {
  const char *p = kvr_json_pair_by_name(jp, name);
  if (p == nullptr) return FAIL;
  return kvr_json_decodevalue(p, string, len, nullptr) == nullptr ? FAIL : SUCCEED;
}

int kvr_json_brackets_open(const char *p, kvr_json_parse *jp) {
  const char *end = json_rbracket(p);
  if (end == nullptr) {
    kvr_set_json_strerror("Can't open JSON object or array \"%.64s\"", p);
    return FAIL;
  }
  jp->start = p;
  jp->end = end;
  return SUCCEED;
}

int kvr_json_brackets_by_name(const kvr_json_parse *jp, const char *name, kvr_json_parse *out) {
  const char *p = kvr_json_pair_by_name(jp, name);
  if (p == nullptr) return FAIL;
  return kvr_json_brackets_open(p, out);
}
