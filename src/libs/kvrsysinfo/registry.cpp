// The registry of item keys, request evaluation through `process`,
// user-parameter substitution and the print/test mode output. Built once per
// process before any fork and read-only afterwards.
#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvrcommon/alias.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/system.h"
#include "kvrsysinfo/sysinfo.h"
#include "kvrsysinfo/tables.h"

// Keeps the table of item keys and evaluates requests against it. The table is a heap array closed
// by a row with a null key, and searches, counts and loops stop at that row. init_metrics has to
// run first, because it creates the closing row that add_metric overwrites; user parameters are
// added after it. process then expands aliases, splits the key, finds its row, builds the argument
// and calls the row's function, with replace_param filling user command templates. free_metrics
// releases the rows and their copied strings.
static KVR_METRIC *commands = nullptr;

namespace {

constexpr char kNotSupported[] = "KVR_NOTSUPPORTED";
constexpr char kForbiddenChars[] = "\\'\"`*?[]{}~$!&;()<>|#@";

// A line feed or carriage return ends the shell's command line and starts
// another command; no other control character belongs in an argument either.
bool has_control_char(const char *value) {
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise
  // be negative and count as control characters.
  for (const char *c = value; *c != '\0'; c++)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) return true;
  return false;
}

char *dup_or_null(const char *s) { return s != nullptr ? kvr_strdup(nullptr, s) : nullptr; }

size_t registry_size() {
  size_t n = 0;
  while (commands[n].key != nullptr) n++;
  return n;
}

const KVR_METRIC *find_metric(const char *key) {
  // The match is exact and case-sensitive, and the first row with the key wins.
  for (const KVR_METRIC *m = commands; m->key != nullptr; m++)
    if (strcmp(m->key, key) == 0) return m;
  return nullptr;
}

void add_table(const KVR_METRIC *table) {
  for (const KVR_METRIC *m = table; m->key != nullptr; m++) add_metric(m);
}

// Prints the request line prefix of the -p and -t modes: the request, the
// argument text in brackets, then blanks up to column 45.
void print_request_prefix(const char *in_command, const char *argument) {
  int first = printf("%s", in_command);
  int second = 0;
  if (first > 0 && *argument != '\0') second = printf("[%s]", argument);
  // A 10-character request without argument gets 35 blanks. From 45 characters on no padding is
  // printed.
  if (first + second <= 44) printf("%-*s", 45 - (first + second), " ");
}

}  // namespace

void add_metric(const KVR_METRIC *new_metric) {
  assert(new_metric != nullptr);
  if (new_metric->key == nullptr) return;
  size_t n = registry_size();
  // The new row takes the place of the closing one, for which there is already room. All writes
  // through this reference must come before kvr_realloc, which may move the array and leave the
  // reference dangling.
  KVR_METRIC &row = commands[n];
  row.key = kvr_strdup(nullptr, new_metric->key);
  row.flags = new_metric->flags;
  row.function = new_metric->function;
  // The strings are copied, so callers may pass rows that point to their own stack buffers, as
  // add_user_parameter does.
  row.main_param = dup_or_null(new_metric->main_param);
  row.test_param = dup_or_null(new_metric->test_param);
  commands = static_cast<KVR_METRIC *>(kvr_realloc(commands, (n + 2) * sizeof(KVR_METRIC)));
  commands[n + 1] = KVR_METRIC{nullptr, 0, nullptr, nullptr, nullptr};
}

void init_metrics() {
  commands = static_cast<KVR_METRIC *>(kvr_malloc(commands, sizeof(KVR_METRIC)));
  commands[0] = KVR_METRIC{nullptr, 0, nullptr, nullptr, nullptr};
  // Table order matters if a key occurs twice, since find_metric returns the earlier row.
  add_table(parameters_agent);
  add_table(parameters_common);
  add_table(parameters_specific);
  add_table(parameters_simple);
}

int add_user_parameter(const char *key, const char *command) {
  char name[MAX_STRING_LEN], params[MAX_STRING_LEN];
  int parsed = parse_command(key, name, sizeof(name), params, sizeof(params));
  if (parsed == KEY_PARSE_ERROR) {
    kavrel_log(LVL_WARN, "failed to add UserParameter \"%s\": parsing error", key);
    return FAIL;
  }
  unsigned flags = 0;
  if (parsed == KEY_WITH_PARAMS) {
    // The only bracket form accepted is name[*], which makes the key take parameters. A definition
    // such as name[a] is refused.
    if (strcmp(params, "*") != 0) {
      kavrel_log(LVL_WARN, "failed to add UserParameter \"%s\": invalid key", key);
      return FAIL;
    }
    flags = METRIC_HAS_PARAMS;
  }
  // Built-in keys are in the same table, so a user parameter cannot redefine one of them either.
  if (find_metric(name) != nullptr) {
    kavrel_log(LVL_CRIT, "failed to add UserParameter \"%s\": duplicate key", key);
    return USER_PARAMETER_DUPLICATE;
  }
  KVR_METRIC row{name, flags, EXECUTE_USER_PARAMETER, command, nullptr};
  add_metric(&row);
  return SUCCEED;
}

void free_metrics() {
  if (commands == nullptr) return;
  for (KVR_METRIC *m = commands; m->key != nullptr; m++) {
    free(const_cast<char *>(m->key));
    free(const_cast<char *>(m->main_param));
    free(const_cast<char *>(m->test_param));
  }
  free(commands);
  // With the pointer cleared, a second call returns at once.
  commands = nullptr;
}

// Copies the template cmd to out, replacing $1 to $9 by parameters of param: "grep $1 /tmp/$2"
// with "a,b" gives "grep a /tmp/b". Inserted text is not scanned again, so a $ in a value is not
// expanded. On FAIL out may hold a partly built command and must not be used.
int replace_param(const char *cmd, const char *param, char *out, int outlen, char *error, int max_error_len) {
  char command[MAX_STRING_LEN];
  kvr_strlcpy(command, cmd, sizeof(command));
  size_t cap = static_cast<size_t>(outlen);
  *out = '\0';
  // Appends up to n characters, cutting what does not fit.
  auto append = [&](const char *text, size_t n) {
    size_t used = strlen(out);
    if (used + 1 >= cap) return;
    // One byte is held back for the terminator.
    size_t room = cap - 1 - used;
    if (n > room) n = room;
    memcpy(out + used, text, n);
    out[used + n] = '\0';
  };

  const char *p = command;
  for (;;) {
    const char *dollar = strchr(p, '$');
    if (dollar == nullptr) {
      append(p, strlen(p));
      return SUCCEED;
    }
    append(p, static_cast<size_t>(dollar - p));
    char next = dollar[1];
    if (next == '0') {
      // $0 inserts the whole template as written, with its own references unexpanded.
      append(command, strlen(command));
      p = dollar + 2;
    } else if (next >= '1' && next <= '9') {
      char value[MAX_STRING_LEN];
      // Only one digit is read, so $10 means $1 followed by a 0. A missing parameter becomes the
      // empty text.
      if (get_param(param, next - '0', value, sizeof(value)) != 0) *value = '\0';
      // Both checks look at the value after get_param has removed its outer quotes, that is, at
      // the text that would go into the command. They apply only while the setting is 0.
      if (CONFIG_UNSAFE_USER_PARAMETERS == 0 && strpbrk(value, kForbiddenChars) != nullptr) {
        kvr_snprintf(error, static_cast<size_t>(max_error_len),
                     "Special characters '%s' are not allowed in the parameters", kForbiddenChars);
        return FAIL;
      }
      if (CONFIG_UNSAFE_USER_PARAMETERS == 0 && has_control_char(value)) {
        kvr_strlcpy(error, "Control characters are not allowed in the parameters", static_cast<size_t>(max_error_len));
        return FAIL;
      }
      append(value, strlen(value));
      p = dollar + 2;
    } else {
      append("$", 1);
      // "$$" is consumed as a pair and gives one $. Before any other character only the $ is
      // consumed, and the next round copies the rest.
      p = next == '$' ? dollar + 2 : dollar + 1;
    }
  }
}

int process(const char *in_command, unsigned flags, AGENT_RESULT *result) {
  assert(result != nullptr);
  char command[MAX_STRING_LEN], key[MAX_STRING_LEN], params[MAX_STRING_LEN], argument[MAX_STRING_LEN];
  *argument = '\0';
  bool ok = false;

  init_result(result);
  // A request cut to the buffer could name another, valid key; no alias name
  // is that long, so such a request is refused instead of being evaluated cut.
  int parsed = KEY_PARSE_ERROR;
  if (strlen(in_command) < sizeof(command)) {
    alias_expand(in_command, command, sizeof(command));
    parsed = parse_command(command, key, sizeof(key), params, sizeof(params));
  }
  const KVR_METRIC *metric = parsed != KEY_PARSE_ERROR ? find_metric(key) : nullptr;
  if (metric != nullptr) {
    bool allowed = true;
    if (metric->flags & METRIC_HAS_PARAMS) {
      // Test parameters replace those of the request only when the caller asks for them and the
      // row has some.
      if ((flags & EVAL_USE_TEST_PARAMS) && metric->test_param != nullptr)
        kvr_strlcpy(params, metric->test_param, sizeof(params));
    } else if (parsed == KEY_WITH_PARAMS) {
      // A key that takes no parameters is refused when brackets are given, even empty ones.
      allowed = false;
    }
    if (allowed) {
      // The argument comes from one of three places: the request's parameters if the row has no
      // main_param, main_param as it stands for a key without parameters, or main_param as a
      // template filled from the request.
      if (metric->main_param == nullptr) {
        kvr_strlcpy(argument, params, sizeof(argument));
      } else if (!(metric->flags & METRIC_HAS_PARAMS)) {
        kvr_strlcpy(argument, metric->main_param, sizeof(argument));
      } else {
        char error[MAX_STRING_LEN] = "";
        if (replace_param(metric->main_param, params, argument, sizeof(argument), error, sizeof(error)) !=
            SUCCEED) {
          if (*error != '\0') kavrel_log(LVL_WARN, "item [%s] error: %s", in_command, error);
          *argument = '\0';
          allowed = false;
        }
      }
    }
    // The function receives the alias-expanded request as its first argument and the prepared text
    // as its second.
    if (allowed) ok = metric->function(command, argument, flags, result) == SYSINFO_OK;
  }

  if (flags & EVAL_TEST) print_request_prefix(in_command, argument);
  if (!ok) {
    // The function's own message is freed before the fixed text takes its place, or it would leak.
    // The caller releases the result with free_result.
    if (result->type & RESULT_MSG) free(result->msg);
    SET_MSG_RESULT(result, kvr_strdup(nullptr, kNotSupported));
    return NOTSUPPORTED;
  }
  return SUCCEED;
}

void test_parameter(const char *key, unsigned flags) {
  AGENT_RESULT result;
  init_result(&result);
  process(key, flags, &result);
  // type is tested bit by bit and not as a single choice, so a result holding several values
  // prints each of them.
  if (result.type & RESULT_UI64) printf(" [u|%" PRIu64 "]", result.ui64);
  if (result.type & RESULT_DBL) printf(" [d|%lf]", result.dbl);
  if (result.type & RESULT_STR) printf(" [s|%s]", result.str);
  if (result.type & RESULT_TEXT) printf(" [t|%s]", result.text);
  if (result.type & RESULT_MSG) printf(" [m|%s]", result.msg);
  free_result(&result);
  printf("\n");
  fflush(stdout);
}

void test_parameters() {
  // The keys are passed without brackets, so EVAL_USE_TEST_PARAMS supplies their parameters from
  // test_param, and EVAL_TEST makes process print the request before the value.
  for (const KVR_METRIC *m = commands; m->key != nullptr; m++) test_parameter(m->key, EVAL_TEST | EVAL_USE_TEST_PARAMS);
}
