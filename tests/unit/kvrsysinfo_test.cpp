// Unit tests of the item framework: key syntax, parameter extraction,
// user-parameter substitution, request processing through the registry and
// the conversions of a result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvrcommon/alias.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrsysinfo/key.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

// ---- parse_command ----

TEST(ParseCommand, SplitsNameAndParameters) {
  // On the error rows name and params are null and are not compared, since parse_command promises
  // nothing about its buffers then.
  struct Case {
    const char *command;
    int rc;
    const char *name;
    const char *params;
  };
  // The parameter part runs from the first '[' to a ']' that must be the last character, so
  // brackets between them are plain text: "key[a]b]" gives "a]b". Empty brackets still count as
  // KEY_WITH_PARAMS, unlike a key without brackets.
  const Case cases[] = {
      {"agent.ping", KEY_NO_PARAMS, "agent.ping", ""},
      {"system.cpu.util[all,idle]", KEY_WITH_PARAMS, "system.cpu.util", "all,idle"},
      {"key[]", KEY_WITH_PARAMS, "key", ""},
      {"key[a]b]", KEY_WITH_PARAMS, "key", "a]b"},
      {"A-Z_0.9[[x]]", KEY_WITH_PARAMS, "A-Z_0.9", "[x]"},
      {"key[", KEY_PARSE_ERROR, nullptr, nullptr},
      {"key[a", KEY_PARSE_ERROR, nullptr, nullptr},
      {"key]", KEY_PARSE_ERROR, nullptr, nullptr},
      {"[a]", KEY_PARSE_ERROR, nullptr, nullptr},
      {"ke y", KEY_PARSE_ERROR, nullptr, nullptr},
      {"", KEY_PARSE_ERROR, nullptr, nullptr},
      {"k\xc3\xa9y", KEY_PARSE_ERROR, nullptr, nullptr},
      {"\xff[a]", KEY_PARSE_ERROR, nullptr, nullptr},
      {"key\t[a]", KEY_PARSE_ERROR, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    // The filler shows that both buffers are written on success. For "agent.ping" the params
    // buffer has to change from "untouched" to an empty string.
    char name[64] = "untouched", params[64] = "untouched";
    EXPECT_EQ(parse_command(c.command, name, sizeof(name), params, sizeof(params)), c.rc) << c.command;
    if (c.rc != KEY_PARSE_ERROR) {
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(params, c.params);
    }
  }
}

// A size of 4 means three characters and the terminator. "abc" and "xyz" fit exactly, while "abcd"
// or "wxyz" needs a fifth byte and fails the whole parse instead of being cut.
TEST(ParseCommand, PartsMustFitTheirBuffers) {
  char name[4], params[4];
  EXPECT_EQ(parse_command("abc[xyz]", name, 4, params, 4), KEY_WITH_PARAMS);
  EXPECT_STREQ(name, "abc");
  EXPECT_STREQ(params, "xyz");
  EXPECT_EQ(parse_command("abcd", name, 4, params, 4), KEY_PARSE_ERROR);
  EXPECT_EQ(parse_command("abc[wxyz]", name, 4, params, 4), KEY_PARSE_ERROR);
  // Parts that are not asked for are not limited.
  EXPECT_EQ(parse_command("abcdef[wxyz]", nullptr, 0, nullptr, 0), KEY_WITH_PARAMS);
  // Each output is optional by itself: with no name buffer, params is still set to an empty string
  // for a key without brackets.
  EXPECT_EQ(parse_command("abcdef", nullptr, 0, params, 4), KEY_NO_PARAMS);
  EXPECT_STREQ(params, "");
}

TEST(KeyChar, OnlyLettersDigitsDotUnderscoreDash) {
  for (int c = 0; c < 256; c++) {
    // isalnum depends on the locale and may accept high bytes, so the second test limits letters
    // and digits to ASCII.
    bool want = isalnum(c) != 0 && c < 128;
    want = want || c == '.' || c == '_' || c == '-';
    EXPECT_EQ(is_key_char(static_cast<unsigned char>(c)), want ? SUCCEED : FAIL) << c;
  }
}

// ---- num_param ----

TEST(NumParam, CountsTopLevelParameters) {
  // Only commas outside quotes and arrays separate parameters: "[a,b],c" has one such comma and
  // counts 2. An empty string is one empty parameter, so 0 is left to mean malformed syntax.
  const std::pair<const char *, int> cases[] = {
      {"", 1},
      {"a,b,c", 3},
      {"a,,b", 3},
      {",", 2},
      {"[a,b],c", 2},
      {"\"a,b\",c", 2},
      {"[[a,b],c],d", 2},
      {"\"a\"  ,b", 2},
      {"[a]  ,b", 2},
      {"a]", 1},  // ']' outside an array is ordinary
      {"a\\,b", 2},
      {"[\"a\\\"b\"]", 1},  // backslash-quote skipped at every depth when counting
      {"\t,\t", 2},
      {"\"a\"x", 0},
      {"[a", 0},
      {"\"abc", 0},
      {"[a]x", 0},
      {"[a]]", 0},
      {"[[a] x]", 0},
      {"\"a\\\\\"", 0},  // the second backslash escapes the closing quote
  };
  for (auto [param, count] : cases) EXPECT_EQ(num_param(param), count) << "«" << param << "»";
  // A null string counts as 0, unlike the empty string, which counts as 1.
  EXPECT_EQ(num_param(nullptr), 0);
}

// ---- get_param ----

constexpr char kGuard = '\x5a';

// Calls get_param on a buffer of max_len bytes followed by guard bytes and
// checks that nothing past max_len was written.
int guarded_get_param(const char *param, int num, size_t max_len, std::string *value) {
  // The 16 extra bytes keep the vector non-empty even for max_len 0, so get_param still receives a
  // real pointer and a stray write lands in memory the test owns.
  std::vector<char> buf(max_len + 16, kGuard);
  int rc = get_param(param, num, buf.data(), max_len);
  for (size_t i = max_len; i < buf.size(); i++) EXPECT_EQ(buf[i], kGuard) << "overrun at " << i;
  if (max_len > 0) {
    // The buffer was filled with a nonzero byte, so a zero found here can only have been written
    // by get_param.
    EXPECT_NE(memchr(buf.data(), '\0', max_len), nullptr) << "unterminated";
    *value = buf.data();
  } else {
    *value = "<nothing written>";
    EXPECT_EQ(buf[0], kGuard);
  }
  return rc;
}

// Checks the return code, 0 for success and 1 for failure, together with the text left in the
// buffer. Numbers start at 1. A number of zero or below succeeds with an empty value, while one
// past the last parameter fails.
TEST(GetParam, ExtractsOneParameter) {
  struct Case {
    const char *param;
    int num;
    size_t max_len;
    int rc;
    const char *value;
  };
  // Blanks before a parameter are dropped and blanks after an unquoted one are kept, so the second
  // part of "a, b ,c" is "b ". A quoted parameter loses its quotes and an array loses its outer
  // brackets. Inside an array the quotes stay, which turns [ "x" , y ] into "x",y with one
  // trailing blank.
  const Case cases[] = {
      {"a, b ,c", 1, 64, 0, "a"},
      {"a, b ,c", 2, 64, 0, "b "},
      {"a, b ,c", 3, 64, 0, "c"},
      {"a, b ,c", 4, 64, 1, ""},
      {" a", 1, 64, 0, "a"},
      {"\"a,b\",c", 1, 64, 0, "a,b"},
      {"\"a\\\"b\"", 1, 64, 0, "a\"b"},
      {"\"a\\b\"", 1, 64, 0, "a\\b"},
      {"[a, b],c", 1, 64, 0, "a,b"},
      {"[a, b],c", 2, 64, 0, "c"},
      {"[a,[b,c]],d", 1, 64, 0, "a,[b,c]"},
      {"[a,[b,c]],d", 2, 64, 0, "d"},
      {"[ \"x\" , y ]", 1, 64, 0, "\"x\",y "},
      {"a,\"b", 1, 64, 0, "a"},
      {"a,\"b", 2, 64, 1, ""},
      {"a,\"b\"x", 1, 64, 0, "a"},  // the rest after the wanted parameter is not examined
      {"\"a\"x,b", 2, 64, 1, ""},
      {"a\\,b", 1, 64, 0, "a\\"},
      {"a\\,b", 2, 64, 0, "b"},
      {"a,,b", 2, 64, 0, ""},
      {"a,", 2, 64, 0, ""},
      {"a", 0, 64, 0, ""},
      {"a", -3, 64, 0, ""},
      {"", 1, 64, 0, ""},
      {"", 2, 64, 1, ""},
      {"\"a\\\\\"", 1, 64, 1, ""},
      {"[\"a\\\"b\"]", 1, 64, 1, ""},
      {"[a", 1, 64, 1, ""},
      {"[a]]", 1, 64, 1, ""},
      {"a]", 1, 64, 0, "a]"},
      // A 4-byte buffer holds three characters.
      {"abc", 1, 4, 0, "abc"},
      {"abcd", 1, 4, 1, ""},
      {"\"abc\"", 1, 4, 0, "abc"},
      {"\"abcd\"", 1, 4, 1, ""},
      {"[a,b]", 1, 4, 0, "a,b"},
      {"[a,bc]", 1, 4, 1, ""},
      {"xyzw,abc", 2, 4, 0, "abc"},  // only the wanted parameter counts
      {",", 1, 1, 0, ""},
      {"a", 1, 1, 1, ""},
  };
  for (const Case &c : cases) {
    std::string value;
    EXPECT_EQ(guarded_get_param(c.param, c.num, c.max_len, &value), c.rc)
        << "«" << c.param << "» #" << c.num << " len " << c.max_len;
    // The value is compared on failure too: a failed extraction must leave an empty string, not
    // the part copied before the error was found.
    EXPECT_EQ(value, c.value) << "«" << c.param << "» #" << c.num << " len " << c.max_len;
  }
}

// With no room even for a terminator the call has to fail. That includes number 0, which succeeds
// with an empty value when the buffer has space.
TEST(GetParam, ZeroLengthBufferIsNeverWritten) {
  std::string value;
  EXPECT_EQ(guarded_get_param("a", 1, 0, &value), 1);
  EXPECT_EQ(guarded_get_param("", 0, 0, &value), 1);
}

// ---- replace_param ----

class Unsafe {
 public:
  // Sets the global switch for one scope. Tests share this global, so it must not be assigned
  // directly without being put back.
  explicit Unsafe(int value) : saved_(CONFIG_UNSAFE_USER_PARAMETERS) { CONFIG_UNSAFE_USER_PARAMETERS = value; }
  // Running in the destructor, the restore also happens when a fatal assertion leaves the test
  // early.
  ~Unsafe() { CONFIG_UNSAFE_USER_PARAMETERS = saved_; }

 private:
  // The setting found at construction. Nested objects restore in reverse order, so the outermost
  // one brings back the first value.
  int saved_;
};

const std::string kSpecialMessage =
    "Special characters '\\'\"`*?[]{}~$!&;()<>|#@' are not allowed in the parameters";

// Covers the placeholders of a command. $1 to $9 take one parameter, $0 the whole command, $$ a
// single dollar, and a dollar before anything else stays as it is.
TEST(ReplaceParam, Substitution) {
  struct Case {
    const char *cmd;
    const char *param;
    int unsafe;
    int rc;
    const char *out;
  };
  // In the first row $1 becomes a, $$ becomes $ and $2 becomes b, giving "echo a$b". Only one
  // digit is read, so $10 is $1 followed by 0. Inserted text is not expanded again: the $0 that
  // arrives with the command in "echo echo $0" remains.
  const Case cases[] = {
      {"echo $1$$$2", "a,b", 0, SUCCEED, "echo a$b"},
      {"echo $0", "a", 0, SUCCEED, "echo echo $0"},
      {"run '$0' $1", "x", 0, SUCCEED, "run 'run '$0' $1' x"},  // $0 and the command are never checked
      {"echo $10", "a", 0, SUCCEED, "echo a0"},
      {"echo $x", "", 0, SUCCEED, "echo $x"},
      {"echo [$3]", "a,b", 0, SUCCEED, "echo []"},
      {"echo [$1]", "\"open", 0, SUCCEED, "echo []"},  // a parameter that cannot be extracted is empty
      {"echo $9", "1,2,3,4,5,6,7,8,9", 0, SUCCEED, "echo 9"},
      {"cost $", "", 0, SUCCEED, "cost $"},
      {"$$$$", "", 0, SUCCEED, "$$"},
      {"plain", "a", 0, SUCCEED, "plain"},
      {"echo $1", "a;b", 1, SUCCEED, "echo a;b"},
      {"echo $1", "a;b", 0, FAIL, nullptr},
      {"echo $2", "ok,`id`", 0, FAIL, nullptr},
  };
  for (const Case &c : cases) {
    Unsafe unsafe(c.unsafe);
    // The junk makes a success that never writes the output visible. On a refusal only the error
    // text is checked, so callers should not use the output then.
    char out[MAX_STRING_LEN] = "junk", error[MAX_STRING_LEN] = "";
    EXPECT_EQ(replace_param(c.cmd, c.param, out, sizeof(out), error, sizeof(error)), c.rc) << c.cmd;
    if (c.rc == SUCCEED) {
      EXPECT_STREQ(out, c.out) << c.cmd;
    } else {
      EXPECT_EQ(error, kSpecialMessage);
    }
  }
}

// The letter in front of each character matters. A parameter that begins with an unclosed quote
// cannot be extracted, becomes empty and is accepted, as the "open row of the substitution test
// shows, so the character check would never be reached.
TEST(ReplaceParam, EveryForbiddenCharacterIsRefused) {
  Unsafe unsafe(0);
  for (char c : std::string("\\'\"`*?[]{}~$!&;()<>|#@")) {
    // Unquoted, where quotes, brackets and backslashes are ordinary.
    std::string param = std::string("a") + c;
    char out[MAX_STRING_LEN], error[MAX_STRING_LEN] = "";
    EXPECT_EQ(replace_param("echo $1", param.c_str(), out, sizeof(out), error, sizeof(error)), FAIL) << c;
  }
}

TEST(ReplaceParam, EveryControlCharacterIsRefusedUnlessUnsafe) {
  std::string controls;
  // Starts at 1 because a zero byte would end the parameter string. The range includes tab and
  // newline, and DEL is added separately since it lies above the printable characters.
  for (int c = 1; c < 0x20; c++) controls += static_cast<char>(c);
  controls += '\x7f';
  for (char c : controls) {
    // Apart from c, the text holds only letters and one blank, which is accepted. A refusal is
    // therefore due to c alone.
    std::string param = std::string("a") + c + "touch pwned";
    for (int unsafe_flag : {0, 1}) {
      Unsafe unsafe(unsafe_flag);
      char out[MAX_STRING_LEN], error[MAX_STRING_LEN] = "";
      int rc = replace_param("echo $1", param.c_str(), out, sizeof(out), error, sizeof(error));
      if (unsafe_flag == 1) {
        EXPECT_EQ(rc, SUCCEED) << static_cast<int>(c);
      } else {
        EXPECT_EQ(rc, FAIL) << static_cast<int>(c);
        // Control characters have their own message, distinct from the one that lists the special
        // characters.
        EXPECT_STREQ(error, "Control characters are not allowed in the parameters");
      }
    }
  }
}

TEST(ReplaceParam, OutputIsCutAt2047Characters) {
  std::string value(1000, 'v');
  char out[MAX_STRING_LEN], error[MAX_STRING_LEN] = "";
  // Three copies of 1000 characters would give 3000. The third is cut after 47, and the call still
  // reports success, so a caller cannot learn of the cut from the return code.
  EXPECT_EQ(replace_param("$1$1$1", value.c_str(), out, sizeof(out), error, sizeof(error)), SUCCEED);
  EXPECT_EQ(strlen(out), 2047u);
}

// ---- process and the registry ----

// Stores the parameter string as str and the command as text.
int TEST_ECHO(const char *cmd, const char *param, unsigned, AGENT_RESULT *result) {
  // Both strings are duplicated so that the result does not point into the caller's buffers. Tests
  // read str to see which parameters were chosen and text to see the key after alias expansion.
  SET_STR_RESULT(result, kvr_strdup(nullptr, param));
  SET_TEXT_RESULT(result, kvr_strdup(nullptr, cmd));
  return SYSINFO_OK;
}

// Fails and leaves a message of its own, which process must replace.
int TEST_FAIL(const char *, const char *, unsigned, AGENT_RESULT *result) {
  SET_MSG_RESULT(result, kvr_strdup(nullptr, "own message"));
  return SYSINFO_FAIL;
}

// Sets four kinds of value in one result, which lets the printing test check both the order and
// the format of each.
int TEST_MULTI(const char *, const char *, unsigned, AGENT_RESULT *result) {
  SET_UI64_RESULT(result, 7);
  SET_DBL_RESULT(result, 1.5);
  SET_STR_RESULT(result, kvr_strdup(nullptr, "s"));
  SET_TEXT_RESULT(result, kvr_strdup(nullptr, "t"));
  return SYSINFO_OK;
}

// Gives each test a fresh registry holding the built-in keys and a few test keys. The helpers
// share result_, so a test reads it after run and before the next request replaces it.
class Registry : public testing::Test {
 protected:
  void SetUp() override {
    init_metrics();
    // The array is gone when SetUp returns, while tests evaluate these keys later, so they rely on
    // the registry not keeping pointers into it.
    const KVR_METRIC rows[] = {
        {"test.echo", METRIC_HAS_PARAMS, TEST_ECHO, nullptr, "from,test"},
        {"test.bare", METRIC_HAS_PARAMS, TEST_ECHO, nullptr, nullptr},
        {"test.fail", 0, TEST_FAIL, nullptr, nullptr},
        {"test.multi", 0, TEST_MULTI, nullptr, nullptr},
        {nullptr, 0, TEST_ECHO, nullptr, nullptr},  // ignored
    };
    for (const KVR_METRIC &row : rows) add_metric(&row);
    // Must come before the first run, which starts by freeing the result.
    init_result(&result_);
  }
  // Metrics and aliases are kept outside the fixture, in separate lists, so both are cleared or
  // one test's additions would leak into the next.
  void TearDown() override {
    free_result(&result_);
    free_metrics();
    alias_list_free();
  }

  int run(const std::string &key, unsigned flags = 0) {
    // Drops the values of the previous request, which would otherwise mix with the new ones.
    // String pointers taken from result_ earlier are invalid after this.
    free_result(&result_);
    return process(key.c_str(), flags, &result_);
  }
  // Runs the request in test mode and returns what it printed.
  std::string prefix_of(const std::string &key, unsigned flags = EVAL_TEST) {
    // Capturing has to begin before the request runs. The printed prefix has no newline, so the
    // flush below pushes it out of the stdio buffer before it is read. Callers that pass their own
    // flags must include EVAL_TEST.
    testing::internal::CaptureStdout();
    run(key, flags);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  // The type must be exactly RESULT_MSG, so a leftover value fails the check as well. Keys are
  // shortened to 80 characters in failure output because some are thousands long.
  void expect_unsupported(const std::string &key) {
    EXPECT_EQ(run(key), NOTSUPPORTED) << key.substr(0, 80);
    EXPECT_EQ(result_.type, RESULT_MSG) << key.substr(0, 80);
    if (result_.type & RESULT_MSG) {
      EXPECT_STREQ(result_.msg, "KVR_NOTSUPPORTED");
    }
  }

  // Initialized in SetUp, refilled by each run and freed in TearDown.
  AGENT_RESULT result_;
};

TEST_F(Registry, BuiltinKeysAndParameters) {
  EXPECT_EQ(run("agent.ping"), SUCCEED);
  EXPECT_EQ(result_.type, RESULT_UI64);
  EXPECT_EQ(result_.ui64, 1u);
  EXPECT_EQ(run("agent.version"), SUCCEED);
  EXPECT_STREQ(result_.str, KAVREL_VERSION);
  EXPECT_EQ(run("test.echo[a,b]"), SUCCEED);
  EXPECT_STREQ(result_.str, "a,b");
  EXPECT_STREQ(result_.text, "test.echo[a,b]");
  EXPECT_EQ(run("test.echo"), SUCCEED);
  EXPECT_STREQ(result_.str, "");
  // The flag replaces the request's own parameters with the registered test ones, so "mine" never
  // reaches the function.
  EXPECT_EQ(run("test.echo[mine]", EVAL_USE_TEST_PARAMS), SUCCEED);
  EXPECT_STREQ(result_.str, "from,test");
  EXPECT_EQ(run("test.bare[mine]", EVAL_USE_TEST_PARAMS), SUCCEED);  // no test parameters: its own
  EXPECT_STREQ(result_.str, "mine");
}

TEST_F(Registry, UnsupportedRequests) {
  // A key that takes no parameters refuses even empty brackets. Bytes outside ASCII are refused
  // after a valid key too, and test.fail shows that a failing function is reported just like an
  // unknown key.
  const std::string cases[] = {
      "no.such.key", "agent.ping[]", "agent.ping[x]", "ke y", "", "[a]", "test.echo[", "test.fail",
      "agent.ping\xff", "test.echo[a]\x80",
      // Cut to the request buffer this would read as a valid test.echo request.
      "test.echo[" + std::string(3000, ']'),
      std::string(10000, 'k'),
  };
  for (const std::string &key : cases) expect_unsupported(key);
}

TEST_F(Registry, LongestRequestThatFitsIsEvaluated) {
  // The 11 stands for the ten characters of "test.echo[" and the closing bracket, which makes the
  // key one character shorter than MAX_STRING_LEN and leaves room for the terminator.
  std::string key = "test.echo[" + std::string(MAX_STRING_LEN - 1 - 11, 'p') + "]";
  ASSERT_EQ(key.size(), MAX_STRING_LEN - 1u);
  EXPECT_EQ(run(key), SUCCEED);
  EXPECT_EQ(strlen(result_.str), MAX_STRING_LEN - 12u);
}

// An alias replaces the whole request, once. my.chain becomes my.ping, which is itself only an
// alias and not a registered key, so it is unsupported. my.ping[x] does not equal the alias name
// and is not expanded.
TEST_F(Registry, AliasesExpandOnce) {
  add_alias("my.ping", "agent.ping");
  add_alias("my.echo", "test.echo[z]");
  add_alias("my.chain", "my.ping");
  add_alias(std::string(119, 'q').c_str(), "agent.ping");
  EXPECT_EQ(run("my.ping"), SUCCEED);
  EXPECT_EQ(result_.ui64, 1u);
  EXPECT_EQ(run("my.echo"), SUCCEED);
  EXPECT_STREQ(result_.str, "z");
  EXPECT_STREQ(result_.text, "test.echo[z]");  // the function sees the expanded key
  expect_unsupported("my.ping[x]");
  expect_unsupported("my.chain");
  expect_unsupported(std::string(119, 'q'));
  // The 119-character name gives no usable alias, and this request shows that it was not stored
  // with its last character cut off either.
  expect_unsupported(std::string(118, 'q'));
}

// The prefix is the key, then the function's argument in brackets if there is one, padded with
// blanks to 45 columns. "test.echo[a,b][a,b]" has 19 characters and gets 26 blanks. With sixteen x
// the text fills exactly 45 and gets none. Unknown keys show no argument.
TEST_F(Registry, RequestLinePrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"agent.ping", "agent.ping" + std::string(35, ' ')},
      {"agent.ping[]", "agent.ping[]" + std::string(33, ' ')},
      {"test.echo[a,b]", "test.echo[a,b][a,b]" + std::string(26, ' ')},
      {"no.such.key[a]", "no.such.key[a]" + std::string(31, ' ')},
      {"", std::string(45, ' ')},
      {std::string(44, 'k'), std::string(44, 'k') + " "},
      {std::string(45, 'k'), std::string(45, 'k')},
      {"test.echo[" + std::string(15, 'x') + "]", "test.echo[" + std::string(15, 'x') + "][" + std::string(15, 'x') + "]  "},
      {"test.echo[" + std::string(16, 'x') + "]", "test.echo[" + std::string(16, 'x') + "][" + std::string(16, 'x') + "]"},
  };
  for (const auto &[key, want] : cases) EXPECT_EQ(prefix_of(key), want) << key;
  EXPECT_EQ(prefix_of("test.echo", EVAL_TEST | EVAL_USE_TEST_PARAMS),
            "test.echo[from,test]" + std::string(25, ' '));
}

TEST_F(Registry, TestParameterLines) {
  // Captures the complete line: the padded prefix, then a blank and a bracketed letter and value
  // for each kind the result holds, then a newline.
  auto line = [](const char *key) {
    testing::internal::CaptureStdout();
    test_parameter(key, EVAL_TEST);
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(line("agent.ping"), "agent.ping" + std::string(35, ' ') + " [u|1]\n");
  EXPECT_EQ(line("agent.ping[]"), "agent.ping[]" + std::string(33, ' ') + " [m|KVR_NOTSUPPORTED]\n");
  EXPECT_EQ(line("test.multi"), "test.multi" + std::string(35, ' ') + " [u|7] [d|1.500000] [s|s] [t|t]\n");
  EXPECT_EQ(line("test.fail"), "test.fail" + std::string(36, ' ') + " [m|KVR_NOTSUPPORTED]\n");
}

TEST_F(Registry, UserParameters) {
  // The [*] suffix makes the key accept parameters and turns on substitution in its command.
  // Without it the command is used as written, so echo.plain keeps its literal $1 and refuses
  // brackets.
  EXPECT_EQ(add_user_parameter("echo.x[*]", "echo $1$$$2"), SUCCEED);
  EXPECT_EQ(add_user_parameter("echo.plain", "echo $1 plain"), SUCCEED);
  // The argument the command function receives shows in the test prefix.
  EXPECT_EQ(prefix_of("echo.x[a,b]"), "echo.x[a,b][echo a$b]" + std::string(24, ' '));
  // Without parameters $1 and $2 are empty and only the dollar from $$ remains.
  EXPECT_EQ(prefix_of("echo.x"), "echo.x[echo $]" + std::string(31, ' '));
  EXPECT_EQ(prefix_of("echo.plain"), "echo.plain[echo $1 plain]" + std::string(20, ' '));
  expect_unsupported("echo.plain[a]");
}

TEST_F(Registry, UserParameterForbiddenCharacters) {
  ASSERT_EQ(add_user_parameter("echo.x[*]", "echo $1$$$2"), SUCCEED);
  {
    Unsafe unsafe(0);
    // Only stderr is captured here, since prefix_of captures stdout itself. The reason for the
    // refusal goes to stderr, while the result carries just KVR_NOTSUPPORTED.
    testing::internal::CaptureStderr();
    std::string out = prefix_of("echo.x[a;b]");
    std::string err = testing::internal::GetCapturedStderr();
    // No bracketed command follows the key, because the refusal comes before an argument exists.
    EXPECT_EQ(out, "echo.x[a;b]" + std::string(34, ' '));
    EXPECT_NE(err.find("item [echo.x[a;b]] error: " + kSpecialMessage + "\n"), std::string::npos) << err;
    expect_unsupported("echo.x[a;b]");
  }
  // The inner scope has ended, so its switch is already restored and this object sets the opposite
  // value. The same request now passes, with $2 empty: "echo a;b$".
  Unsafe unsafe(1);
  EXPECT_EQ(prefix_of("echo.x[a;b]"), "echo.x[a;b][echo a;b$]" + std::string(23, ' '));
}

TEST_F(Registry, UserParameterRefusals) {
  // The first three keys break the key syntax. The others parse, but their bracket content is
  // something other than a single asterisk.
  const std::pair<const char *, const char *> cases[] = {
      {"bad key", "parsing error"}, {"[x]", "parsing error"}, {"u.k[", "parsing error"},
      {"u.k[a]", "invalid key"},    {"u.k[]", "invalid key"}, {"u.k[**]", "invalid key"},
  };
  for (auto [key, reason] : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_user_parameter(key, "true"), FAIL) << key;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("failed to add UserParameter \"") + key + "\": " + reason), std::string::npos)
        << err;
  }
  // The refused forms with a valid name must not leave u.k registered without its brackets.
  expect_unsupported("u.k");
}

TEST_F(Registry, DuplicateUserParameterIsRefusedAsFatal) {
  const std::pair<const char *, const char *> cases[] = {{"agent.ping", "agent.ping"}, {"u.once[*]", "u.once"}};
  for (auto [first, again] : cases) {
    // The rows differ here: agent.ping is already present from init_metrics, so adding it first
    // would itself be the duplicate. Only u.once[*] has to be registered beforehand.
    if (std::string(first) != again) {
      ASSERT_EQ(add_user_parameter(first, "true"), SUCCEED);
    }
    testing::internal::CaptureStderr();
    // Duplicates are found by the bare name, so "u.once" clashes with "u.once[*]". The code
    // differs from the FAIL given for malformed keys, which lets a caller treat the two
    // differently.
    EXPECT_EQ(add_user_parameter(again, "false"), USER_PARAMETER_DUPLICATE) << again;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("failed to add UserParameter \"") + again + "\": duplicate key"), std::string::npos)
        << err;
  }
}

// ---- conversions ----

class Conversion : public testing::Test {
 protected:
  void SetUp() override { init_result(&r_); }
  void TearDown() override { free_result(&r_); }
  AGENT_RESULT r_;
};

TEST_F(Conversion, ToUnsigned) {
  SET_STR_RESULT(&r_, kvr_strdup(nullptr, " +12.000 "));
  // The pointer's real type follows the requested one: uint64_t for RESULT_UI64, double for
  // RESULT_DBL and char * for the two string kinds. The cast has to match.
  auto *v = static_cast<uint64_t *>(get_result_value_by_type(&r_, RESULT_UI64));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 12u);
  EXPECT_STREQ(r_.str, "12");  // trimmed in place
  // A conversion stores its value beside the source and adds its flag, so later requests can start
  // from either.
  EXPECT_EQ(r_.type, RESULT_STR | RESULT_UI64);
}

TEST_F(Conversion, TextToNumbers) {
  SET_TEXT_RESULT(&r_, kvr_strdup(nullptr, "\"1.5\""));
  // The outcome depends on the order of calls. The text 1.5 is not an unsigned number, so this
  // fails now, yet it succeeds below once the double has been stored.
  EXPECT_EQ(get_result_value_by_type(&r_, RESULT_UI64), nullptr);
  auto *d = static_cast<double *>(get_result_value_by_type(&r_, RESULT_DBL));
  ASSERT_NE(d, nullptr);
  EXPECT_DOUBLE_EQ(*d, 1.5);
  // Asked again, the stored double is converted, truncated toward zero.
  auto *v = static_cast<uint64_t *>(get_result_value_by_type(&r_, RESULT_UI64));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 1u);
}

TEST_F(Conversion, RefusedTextsGiveNull) {
  for (const char *text : {"abc", "1e5", "", "1.2.3", "1 2", " - 1"}) {
    free_result(&r_);
    SET_STR_RESULT(&r_, kvr_strdup(nullptr, text));
    EXPECT_EQ(get_result_value_by_type(&r_, RESULT_UI64), nullptr) << text;
    EXPECT_EQ(get_result_value_by_type(&r_, RESULT_DBL), nullptr) << text;
    // A refused conversion must not add a flag, or later readers would take an unset field for a
    // value.
    EXPECT_EQ(r_.type, RESULT_STR) << text;
  }
}

TEST_F(Conversion, NotUnsignedButDouble) {
  // The first number is 2 to the power 64, one above the largest uint64_t, and the second is
  // negative. Both are refused as unsigned rather than wrapped around, but a double can represent
  // them.
  const std::pair<const char *, double> cases[] = {{"18446744073709551616", 18446744073709551616.0}, {"-1", -1.0}};
  for (auto [text, value] : cases) {
    free_result(&r_);
    SET_STR_RESULT(&r_, kvr_strdup(nullptr, text));
    EXPECT_EQ(get_result_value_by_type(&r_, RESULT_UI64), nullptr) << text;
    ASSERT_NE(get_result_value_by_type(&r_, RESULT_DBL), nullptr) << text;
    EXPECT_DOUBLE_EQ(r_.dbl, value);
  }
}

TEST_F(Conversion, NumbersToTexts) {
  SET_UI64_RESULT(&r_, 7);
  EXPECT_STREQ(*static_cast<char **>(get_result_value_by_type(&r_, RESULT_STR)), "7");
  EXPECT_STREQ(*static_cast<char **>(get_result_value_by_type(&r_, RESULT_TEXT)), "7");
  EXPECT_DOUBLE_EQ(*static_cast<double *>(get_result_value_by_type(&r_, RESULT_DBL)), 7.0);
  // Clears the stored conversions too; otherwise the old string "7" would still be there to answer
  // the next request.
  free_result(&r_);
  SET_DBL_RESULT(&r_, 7);
  // Doubles are written with six decimals even when whole, so the same 7 reads differently from
  // the unsigned case.
  EXPECT_STREQ(*static_cast<char **>(get_result_value_by_type(&r_, RESULT_STR)), "7.000000");
  free_result(&r_);
  SET_DBL_RESULT(&r_, 2.5);
  EXPECT_STREQ(*static_cast<char **>(get_result_value_by_type(&r_, RESULT_TEXT)), "2.500000");
}

TEST_F(Conversion, TextToStrKeepsTheFirstLine) {
  SET_TEXT_RESULT(&r_, kvr_strdup(nullptr, "first\r\nsecond"));
  // The cut falls at the carriage return, so no stray \r stays at the end of the line. The source
  // text keeps both lines.
  EXPECT_STREQ(*static_cast<char **>(get_result_value_by_type(&r_, RESULT_STR)), "first");
  EXPECT_STREQ(r_.text, "first\r\nsecond");
}

TEST_F(Conversion, StrToText) {
  SET_STR_RESULT(&r_, kvr_strdup(nullptr, "one"));
  EXPECT_STREQ(*static_cast<char **>(get_result_value_by_type(&r_, RESULT_TEXT)), "one");
  // The text has to be a copy of its own, since each string field is freed as a separate
  // allocation.
  EXPECT_NE(r_.text, r_.str);
}

TEST_F(Conversion, NothingToConvertFrom) {
  // An empty result has no source for any type. The plain numbers in the list check that values
  // other than the named types also give null.
  for (int type : {RESULT_UI64, RESULT_DBL, RESULT_STR, RESULT_TEXT, RESULT_MSG, 0, 3, 32})
    EXPECT_EQ(get_result_value_by_type(&r_, type), nullptr) << type;
  // A number is converted to the other value kinds, but never to an error message.
  SET_UI64_RESULT(&r_, 1);
  EXPECT_EQ(get_result_value_by_type(&r_, RESULT_MSG), nullptr);
}

}  // namespace
