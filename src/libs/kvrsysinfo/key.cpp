// Item key parsing: splitting a key, counting and extracting parameters.
// One pass each, on caller buffers, without allocation.
#include "kvrsysinfo/key.h"

#include <cstring>

#include "kvrcommon/codes.h"

namespace {

// Scans item keys one character at a time. parse_command cuts a request into its name and the text
// between the outer brackets, which num_param and get_param then walk with these three states and
// a bracket depth. Commas separate parameters only at depth 0 and outside quotes, so arrays and
// quoted text may contain them. BETWEEN is the state before a parameter and after a closed one.
enum State { BETWEEN, QUOTED, UNQUOTED };

// After a closing quote or bracket at p[i]: skips blanks and tells whether
// the next character may follow (a comma, the end, or ']' inside an array).
bool closes_cleanly(const char *p, size_t &i, int depth) {
  while (p[i + 1] == ' ') i++;
  char next = p[i + 1];
  return next == ',' || next == '\0' || (depth > 0 && next == ']');
}

}  // namespace

int is_key_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return SUCCEED;
  if (c == '.' || c == '_' || c == '-') return SUCCEED;
  return FAIL;
}

int parse_command(const char *command, char *cmd, size_t cmd_max_len, char *param, size_t param_max_len) {
  size_t name_len = 0;
  while (command[name_len] != '\0' && is_key_char(static_cast<unsigned char>(command[name_len])) == SUCCEED)
    name_len++;
  if (name_len == 0) return KEY_PARSE_ERROR;
  if (cmd != nullptr) {
    if (name_len >= cmd_max_len) return KEY_PARSE_ERROR;
    memcpy(cmd, command, name_len);
    cmd[name_len] = '\0';
  }
  size_t total = name_len + strlen(command + name_len);
  if (total == name_len) {
    if (param != nullptr && param_max_len > 0) *param = '\0';
    return KEY_NO_PARAMS;
  }
  // Anything after the name must be one bracketed block reaching the end of the string. What lies
  // inside is not checked here.
  if (command[name_len] != '[' || command[total - 1] != ']' || total - 1 == name_len) return KEY_PARSE_ERROR;
  if (param != nullptr) {
    // The 2 stands for the brackets: "key[a,b]" has total 8 and name_len 3, which leaves 3
    // characters.
    size_t param_len = total - name_len - 2;
    if (param_len >= param_max_len) return KEY_PARSE_ERROR;
    memcpy(param, command + name_len + 1, param_len);
    param[param_len] = '\0';
  }
  return KEY_WITH_PARAMS;
}

int num_param(const char *p) {
  if (p == nullptr) return 0;
  // Counting starts at 1 and rises with each separating comma, so a,[b,c],"d,e" gives 3: the
  // commas inside the array and the quotes are passed over.
  int count = 1, depth = 0;
  State state = BETWEEN;
  for (size_t i = 0; p[i] != '\0'; i++) {
    char c = p[i];
    switch (state) {
      case BETWEEN:
        if (c == ',') {
          if (depth == 0) count++;
        } else if (c == '"') {
          state = QUOTED;
        } else if (c == '[') {
          depth++;
        } else if (c == ']' && depth > 0) {
          depth--;
          if (!closes_cleanly(p, i, depth)) return 0;
        } else if (c != ' ') {
          state = UNQUOTED;
        }
        break;
      case QUOTED:
        // Skipping the escaped quote keeps it from ending the parameter.
        if (c == '\\' && p[i + 1] == '"') {
          i++;
        } else if (c == '"') {
          if (!closes_cleanly(p, i, depth)) return 0;
          state = BETWEEN;
        }
        break;
      case UNQUOTED:
        if (c == ',' || (c == ']' && depth > 0)) {
          // Stepping back lets the BETWEEN branch handle the same comma or bracket on the next
          // round.
          i--;
          state = BETWEEN;
        }
        break;
    }
  }
  if (state == QUOTED || depth > 0) return 0;
  return count;
}

int get_param(const char *p, int num, char *buf, size_t max_len) {
  if (max_len == 0) return 1;
  buf[0] = '\0';
  // In the empty string parameter 1 exists and is empty, while a higher number fails.
  if (*p == '\0' || num <= 0) return num <= 1 ? 0 : 1;

  int idx = 1, depth = 0;
  State state = BETWEEN;
  size_t len = 0;
  bool ok = true;
  // Copies one character of the wanted parameter; false when it won't fit.
  auto put = [&](char c) {
    if (idx != num) return true;
    if (len >= max_len - 1) return false;
    buf[len++] = c;
    return true;
  };

  size_t i = 0;
  // The scan ends once the comma after the wanted parameter is passed, so later text is not
  // examined.
  for (; ok && p[i] != '\0' && idx <= num; i++) {
    char c = p[i];
    switch (state) {
      case BETWEEN:
        if (c == ',') {
          if (depth == 0)
            idx++;
          else
            ok = put(c);
        } else if (c == '"') {
          state = QUOTED;
          if (depth > 0) ok = put(c);
        } else if (c == '[') {
          // Depth is tested before it rises here and after it falls at the closing bracket, so the
          // outermost pair is dropped and inner ones are kept. Quotes inside an array are kept
          // too: [a,"b"] yields a,"b".
          if (depth > 0) ok = put(c);
          depth++;
        } else if (c == ']' && depth > 0) {
          depth--;
          if (depth > 0) ok = put(c);
          ok = ok && closes_cleanly(p, i, depth);
        } else if (c != ' ') {
          ok = put(c);
          state = UNQUOTED;
        }
        break;
      case QUOTED:
        if (depth == 0 && c == '\\' && p[i + 1] == '"') {
          // The backslash is dropped and the quote kept: "a\"b" yields a"b.
          i++;
          ok = put('"');
        } else if (c == '"') {
          if (depth > 0) ok = put(c);
          ok = ok && closes_cleanly(p, i, depth);
          state = BETWEEN;
        } else {
          ok = put(c);
        }
        break;
      case UNQUOTED:
        if (c == ',' || (c == ']' && depth > 0)) {
          i--;
          state = BETWEEN;
        } else {
          ok = put(c);
        }
        break;
    }
  }
  // If idx has passed num, the parameter was closed by a comma. Otherwise the string ended first,
  // which is fine only in the wanted parameter with no quote or bracket still open.
  if (ok && idx <= num && (state == QUOTED || depth > 0 || idx < num)) ok = false;
  if (!ok) {
    // Clearing buf hides a partly copied value from callers that ignore the return code.
    buf[0] = '\0';
    return 1;
  }
  buf[len] = '\0';
  return 0;
}
