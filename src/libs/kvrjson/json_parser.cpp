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

// The bracket that closes the object or array opening at `p`, or null.
const char *json_rbracket(const char *p) {
  if (*p != '{' && *p != '[') return nullptr;
  char closing = *p == '{' ? '}' : ']';
  int depth = 0;
  bool in_string = false;
  for (; *p != '\0'; p++) {
    if (in_string) {
      if (*p == '\\') {
        if (*++p == '\0') return nullptr;
      } else if (*p == '"') {
        in_string = false;
      }
      continue;
    }
    switch (*p) {
      case '"': in_string = true; break;
      case '{':
      case '[': depth++; break;
      case '}':
      case ']':
        if (--depth == 0) return *p == closing ? p : nullptr;
        break;
      default: break;
    }
  }
  return nullptr;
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

// Decodes the escape after a backslash at `p`; stores the byte it stands for
// in *c (false when it stands for nothing) and returns the position after it.
const char *decode_escape(const char *p, char *c, bool *has_char) {
  *has_char = true;
  switch (*p) {
    case '"':
    case '\\':
    case '/': *c = *p; return p + 1;
    case 'b': *c = '\b'; return p + 1;
    case 'f': *c = '\f'; return p + 1;
    case 'n': *c = '\n'; return p + 1;
    case 'r': *c = '\r'; return p + 1;
    case 't': *c = '\t'; return p + 1;
    case 'u':
      // Only the low byte of the code unit is kept.
      if (is_hex(p[1]) && is_hex(p[2]) && is_hex(p[3]) && is_hex(p[4])) {
        *c = static_cast<char>((hex_digit(p[3]) << 4) | hex_digit(p[4]));
        return p + 5;
      }
      break;
    default: break;
  }
  *has_char = false;
  // Said once per process: text from a peer could otherwise fill standard
  // error, which is the log file, one line per bad escape.
  static bool reported = false;
  if (!reported) kvr_error("ERROR [file:%s,line:%d] Something impossible has just happened.", __FILE__, __LINE__);
  reported = true;
  return *p == '\0' ? p : p + 1;
}

const char *json_decodestring(const char *p, char *string, size_t len) {
  if (*p != '"') return nullptr;
  size_t stored = 0;
  for (p++; *p != '\0' && *p != '"';) {
    char c = *p++;
    bool has_char = true;
    if (c == '\\') p = decode_escape(p, &c, &has_char);
    if (has_char && stored + 1 < len) string[stored++] = c;
  }
  if (len > 0) string[stored] = '\0';
  return *p == '"' ? p + 1 : nullptr;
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
  int depth = 0;
  bool in_string = false;
  for (; p <= jp->end; p++) {
    if (in_string) {
      if (*p == '\\') {
        if (++p > jp->end) return nullptr;
      } else if (*p == '"') {
        in_string = false;
      }
      continue;
    }
    switch (*p) {
      case '"': in_string = true; break;
      case '{':
      case '[': depth++; break;
      case '}':
      case ']':
        if (depth-- == 0) return nullptr;
        break;
      case ',':
        if (depth == 0) return p + 1;
        break;
      default: break;
    }
  }
  return nullptr;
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
