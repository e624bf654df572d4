// Unit tests of the shared helpers: memory, formatting, strings, numbers,
// addresses, the clock tie-break, aliases and the long-option parser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kvrcommon/alias.h"
#include "kvrcommon/clock.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/getopt.h"
#include "kvrcommon/logsink.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcommon/str.h"

namespace {

// ---- memory and formatting ----

// The helpers' messages reach standard error here, as they reach the log in
// the agent, so that the death tests can read them.
void messages_to_stderr(int, const char *fmt, va_list args) {
  vfprintf(stderr, fmt, args);
  // The newline is added here, since the format is printed just as it is passed in.
  fputc('\n', stderr);
}
// The comma expression installs the sink during static initialization, before any test runs; the
// bool exists to give that call a place at namespace scope.
const bool sink_installed = (kvr_set_log_sink(messages_to_stderr), true);

// Standard malloc may return null for size 0, or a pointer that must not be written through. These
// helpers must give at least one writable byte, which kvr_calloc also zeroes.
TEST(Mem, ZeroSizeGivesAUsableBlock) {
  char *p = static_cast<char *>(kvr_malloc(nullptr, 0));
  ASSERT_NE(p, nullptr);
  p[0] = 'x';
  free(p);
  char *z = static_cast<char *>(kvr_calloc(nullptr, 0, 0));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[0], '\0');
  free(z);
}

TEST(Mem, StrdupFreesTheOldString) {
  char *s = kvr_strdup(nullptr, "first");
  s = kvr_strdup(s, "second");  // the sanitizer build catches a leak of "first"
  EXPECT_STREQ(s, "second");
  free(s);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above when building with -fsanitize=address.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(MemDeathTest, ExhaustionEndsTheProcess) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator reports huge requests itself";
  // The call runs in a child process, whose exit status and standard error are then checked. The
  // message reaches that stream through messages_to_stderr.
  EXPECT_EXIT(kvr_malloc(nullptr, SIZE_MAX / 2), testing::ExitedWithCode(255),
              "\\[file:.*,line:[0-9]+\\] kvr_malloc: out of memory\\. Requested [0-9]+ bytes\\.");
}

// The result is the number of characters stored, not the length the full text would need as with
// snprintf: 7 for a 20-character source in 8 bytes. With one byte there is room for just the
// terminator, so the result is 0.
TEST(Fmt, SnprintfStoresWhatFits) {
  char buf[8];
  EXPECT_EQ(kvr_snprintf(buf, sizeof(buf), "%s", "abcdefghijklmnopqrst"), 7u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(kvr_snprintf(buf, sizeof(buf), "%d", 42), 2u);
  EXPECT_STREQ(buf, "42");
  char one[1] = {'x'};
  EXPECT_EQ(kvr_snprintf(one, sizeof(one), "abc"), 0u);
  EXPECT_EQ(one[0], '\0');
}

TEST(Fmt, DsprintfGrowsPastTheFirstBuffer) {
  std::string big(5000, 'q');
  char *s = kvr_dsprintf(nullptr, "%s", big.c_str());
  EXPECT_EQ(std::string(s), big);
  free(s);
}

TEST(Fmt, DsprintfMayFormatItsOwnOldString) {
  char *s = kvr_strdup(nullptr, "left");
  // s is both the string to be replaced and an argument, so the old block may be freed only after
  // formatting has finished.
  s = kvr_dsprintf(s, "%s,%s", s, "right");
  EXPECT_STREQ(s, "left,right");
  std::string long_part(3000, 'z');
  s = kvr_dsprintf(s, "%s,%s", s, long_part.c_str());  // also across a regrowth
  EXPECT_EQ(std::string(s), "left,right," + long_part);
  free(s);
}

TEST(Fmt, ErrorLinesCarryProgramNameAndPid) {
  // progname is shared by the whole test program, and err_line below reads it too, so the old
  // value is put back after the call.
  const char *saved = progname;
  progname = "kavrel_zudora";
  testing::internal::CaptureStderr();
  kvr_error("value %d", 5);
  std::string out = testing::internal::GetCapturedStderr();
  progname = saved;
  EXPECT_EQ(out, "kavrel_zudora [" + std::to_string(getpid()) + "]: value 5\n");
}

// ---- growing strings and string arrays ----

struct Growing {
  // Owned by the test, which releases it with free; appending may move it.
  char *str;
  // Size of the block in bytes, terminator included.
  size_t alloc_len;
  // Index of the terminator, where the next append starts.
  size_t offset;
};

Growing make_growing(const char *initial, size_t alloc_len) {
  // alloc_len must be greater than strlen(initial), because the copy below takes the terminator
  // too: "abc" just fits in 4.
  Growing g{static_cast<char *>(kvr_malloc(nullptr, alloc_len)), alloc_len, strlen(initial)};
  memcpy(g.str, initial, g.offset + 1);
  return g;
}

TEST(GrowingString, AppendGrowsByDoubling) {
  struct Case {
    const char *initial;
    size_t alloc_len;
    const char *src;
    size_t n;
    size_t want_alloc;
    const char *want;
  };
  // The size doubles while offset + n >= alloc_len, which keeps one byte for the terminator. In
  // the last case 1 + 9 = 10, so 2 goes through 4 and 8 to 16.
  const Case cases[] = {
      {"abc", 4, "d", 1, 8, "abcd"},             // 3 + 1 >= 4: grows before copying
      {"", 8, "xyz", 10, 16, "xyz"},             // grows for n, copies only what src has
      {"ab", 8, "cdef", 2, 8, "abcd"},           // n cuts the source
      {"a", 2, "bcdefghij", 9, 16, "abcdefghij"},  // doubles more than once
  };
  for (const Case &c : cases) {
    Growing g = make_growing(c.initial, c.alloc_len);
    // All three are passed by address: the call may replace the buffer and moves the offset to the
    // new end.
    kvr_strncpy_alloc(&g.str, &g.alloc_len, &g.offset, c.src, c.n);
    EXPECT_EQ(g.alloc_len, c.want_alloc) << c.initial << "+" << c.src;
    EXPECT_EQ(g.offset, strlen(c.want));
    EXPECT_STREQ(g.str, c.want);
    free(g.str);
  }
}

TEST(GrowingString, StrcpyAllocAppendsTheWholeSource) {
  // One byte holds just the terminator, so the first append already has to grow. The total of 1000
  // characters ends in 1024 bytes, the first power of two above it.
  Growing g = make_growing("", 1);
  for (int i = 0; i < 100; i++) kvr_strcpy_alloc(&g.str, &g.alloc_len, &g.offset, "0123456789");
  EXPECT_EQ(g.offset, 1000u);
  EXPECT_EQ(g.alloc_len, 1024u);
  EXPECT_EQ(strlen(g.str), 1000u);
  free(g.str);
}

TEST(StrArr, KeepsOrderAndDuplicates) {
  char **arr = nullptr;
  kvr_strarr_init(&arr);
  // An empty array already holds its null end mark.
  ASSERT_EQ(arr[0], nullptr);
  for (const char *e : {"one", "two", "one"}) kvr_strarr_add(&arr, e);
  // ASSERT stops at the first missing entry, so a list that came out too short is not read past
  // its end mark.
  ASSERT_STREQ(arr[0], "one");
  ASSERT_STREQ(arr[1], "two");
  ASSERT_STREQ(arr[2], "one");
  EXPECT_EQ(arr[3], nullptr);
  kvr_strarr_free(arr);
}

// ---- bounded copies, trimming, search, case, hex ----

TEST(Str, StrlcpyCutsAndReportsSourceLength) {
  char buf[4];
  // A result not below the buffer size tells the caller that the text was cut: 6 against 4.
  EXPECT_EQ(kvr_strlcpy(buf, "abcdef", sizeof(buf)), 6u);
  EXPECT_STREQ(buf, "abc");
  char untouched[2] = {'x', 'y'};
  // With size 0 nothing may be written, not even a terminator.
  EXPECT_EQ(kvr_strlcpy(untouched, "abc", 0), 3u);
  EXPECT_EQ(untouched[0], 'x');
}

TEST(Str, Strlcat) {
  char buf[8] = "abc";
  // The result is the length the joined text would have, 3 + 5 = 8; as that is not below the
  // buffer size, the text was cut to 7 characters.
  EXPECT_EQ(kvr_strlcat(buf, "defgh", sizeof(buf)), 8u);
  EXPECT_STREQ(buf, "abcdefg");
  // Without a terminator the whole size counts as the old length, giving 4 + 2 = 6, and nothing is
  // appended. The check uses memcmp because the array is not a string.
  char full[4] = {'w', 'x', 'y', 'z'};  // no terminator within siz
  EXPECT_EQ(kvr_strlcat(full, "ab", sizeof(full)), 6u);
  EXPECT_EQ(memcmp(full, "wxyz", 4), 0);
}

TEST(Str, Rtrim) {
  struct Case {
    const char *in;
    const char *chars;
    const char *out;
    int removed;
  };
  // The second argument is a set of characters, not a suffix: the mix of quotes and blank after
  // "a" goes in full, 3 characters. An empty set removes nothing.
  const Case cases[] = {
      {"word  ", " ", "word", 2}, {"   ", " ", "", 3},       {"", " ", "", 0},
      {"a\" \"", " \"", "a", 3},  {"abc", " ", "abc", 0},  {"x ", "", "x ", 0},
  };
  for (const Case &c : cases) {
    char buf[16];
    // Trimming works in place, so the literal is copied to a writable buffer first.
    kvr_strlcpy(buf, c.in, sizeof(buf));
    EXPECT_EQ(kvr_rtrim(buf, c.chars), c.removed) << "[" << c.in << "]";
    EXPECT_STREQ(buf, c.out);
  }
  EXPECT_EQ(kvr_rtrim(nullptr, " "), 0);
}

TEST(Str, Ltrim) {
  struct Case {
    const char *in;
    const char *chars;
    const char *out;
  };
  // The order within the set does not matter: both '+' and '"' are dropped in front of 12.
  const Case cases[] = {
      {"  word", " ", "word"}, {"word", " ", "word"}, {"   ", " ", ""},
      {"", " ", ""},           {"+\"12", " \"+", "12"},
  };
  for (const Case &c : cases) {
    char buf[16];
    kvr_strlcpy(buf, c.in, sizeof(buf));
    kvr_ltrim(buf, c.chars);
    EXPECT_STREQ(buf, c.out) << "[" << c.in << "]";
  }
}

TEST(Str, Strcasestr) {
  const char *hay = "the quick brown fox, brown";
  // The first of the two occurrences counts: "brown" starts at 10 and again at 21.
  EXPECT_EQ(kvr_strcasestr(hay, "BROWN"), hay + 10);
  EXPECT_EQ(kvr_strcasestr(hay, ""), hay);
  EXPECT_EQ(kvr_strcasestr(hay, nullptr), hay);
  EXPECT_EQ(kvr_strcasestr("", "a"), nullptr);
  EXPECT_EQ(kvr_strcasestr("ab", "abc"), nullptr);
  // The second "brown" ends with the string, so this comparison runs into the terminator and must
  // stop there.
  EXPECT_EQ(kvr_strcasestr(hay, "BROWNS"), nullptr);
  // The literal is kept in a variable because two equal literals need not share an address, and
  // the result is compared as a pointer.
  const char *tail = "abc";
  EXPECT_EQ(kvr_strcasestr(tail, "C"), tail + 2);
}

TEST(Str, Strupper) {
  char buf[] = "Mixed case 1\xe9";
  kvr_strupper(buf);
  // The check covers the first 12 characters and leaves out the byte 0xe9 after them.
  EXPECT_EQ(std::string(buf, 12), "MIXED CASE 1");
}

// Each value is converted both ways. For 'B' the result is just its distance from '0', 18, and not
// 11.
TEST(Str, HexDigits) {
  const std::pair<unsigned char, char> digits[] = {{0, '0'}, {7, '7'}, {9, '9'}, {10, 'a'}, {11, 'b'}, {15, 'f'}};
  for (auto [value, digit] : digits) {
    EXPECT_EQ(kvr_num2hex(value), digit);
    EXPECT_EQ(kvr_hex2num(digit), value);
  }
  // Upper-case letters are not hexadecimal digits here.
  EXPECT_EQ(kvr_hex2num('B'), static_cast<unsigned char>('B' - '0'));
}

// "[N] text"; appended piece by piece, as GCC 12 at -O3 takes a chain of
// string concatenations for an overlapping copy (-Wrestrict).
std::string error_text(int error) {
  std::string text = "[";
  text += std::to_string(error);
  text += "] ";
  text += strerror(error);
  return text;
}

TEST(Str, StrerrorFormat) {
  EXPECT_EQ(std::string(kvr_strerror(ENOENT)), error_text(ENOENT));
  // The second function takes its error number from errno and not from its argument, so errno is
  // set directly before the call.
  errno = EACCES;
  EXPECT_EQ(std::string(strerror_from_system(0)), error_text(EACCES));
}

TEST(Codes, ResultNames) {
  const std::pair<int, const char *> names[] = {
      {SUCCEED, "SUCCEED"},          {FAIL, "FAIL"},
      {NOTSUPPORTED, "NOTSUPPORTED"}, {NETWORK_ERROR, "NETWORK_ERROR"},
      {TIMEOUT_ERROR, "TIMEOUT_ERROR"}, {AGENT_ERROR, "AGENT_ERROR"},
      {GATEWAY_ERROR, "GATEWAY_ERROR"}, {-7, "unknown"},
      {1, "unknown"},
  };
  // A code outside the table, negative or positive, still gives a printable name.
  for (auto [code, name] : names) EXPECT_STREQ(kvr_result_string(code), name) << code;
}

// ---- numbers, addresses, host names ----

struct Shape {
  const char *text;
  bool ok;
};

// The function under test comes in as a pointer, which carries no name, so `what` supplies it for
// the failure message.
void expect_shapes(int (*check)(const char *), const std::vector<Shape> &cases, const char *what) {
  for (const Shape &c : cases)
    EXPECT_EQ(check(c.text), c.ok ? SUCCEED : FAIL) << what << "(\"" << c.text << "\")";
}

TEST(Num, IsIp4) {
  expect_shapes(is_ip4,
                {{"192.168.0.1", true}, {"999.1.02.3", true}, {"0.0.0.0", true},   {"1.2.3", false},
                 {"1.2.3.4.5", false},  {"1..2.3", false},    {"1.2.3.1234", false}, {"1.2.3.4 ", false},
                 {"1234.1.1.1", false}, {"", false},          {"1.2.3.", false},     {".1.2.3", false},
                 {"a.b.c.d", false}},
                "is_ip4");
}

TEST(Num, IsDouble) {
  // Blanks may surround plain digits, as in " 7 ", but a minus sign must be the very first
  // character, so " -1" is refused. A plus sign and exponents are refused as well.
  expect_shapes(is_double,
                {{"12", true},    {"12.5", true}, {".5", true},  {"5.", true},    {"-3", true},    {" 7 ", true},
                 {"-", true},     {"-1.5", true}, {"", false},   {"   ", false},   {".", false},    {"+1", false},
                 {"1e5", false},  {"1.2.3", false}, {"1 2", false}, {" -1", false}, {"1-", false},  {"--1", false}},
                "is_double");
}

TEST(Num, IsUint) {
  // Digits are checked without a limit on the value, so a 30-digit number passes although it fits
  // no built-in type.
  expect_shapes(is_uint,
                {{"42", true},
                 {"  42  ", true},
                 {"123456789012345678901234567890", true},
                 {"", false},
                 {"  ", false},
                 {"-1", false},
                 {"4 2", false},
                 {"4x", false}},
                "is_uint");
}

TEST(Num, IsUint64N) {
  struct Case {
    const char *text;
    size_t n;
    int rc;
    uint64_t value;
  };
  // At most n characters are looked at: "123abc" gives 123 for n = 3, but for n = 4 it meets the
  // letter and fails. The first two cases lie on both sides of the 64-bit limit. 21 exceeds the 20
  // digits of the largest value, so there the terminator ends the number.
  const Case cases[] = {
      {"18446744073709551615", 21, SUCCEED, UINT64_MAX},
      {"18446744073709551616", 21, FAIL, 0},
      {"123abc", 3, SUCCEED, 123},
      {"123abc", 4, FAIL, 0},
      {"0", 21, SUCCEED, 0},
      {"", 21, FAIL, 0},
      {"12", 0, FAIL, 0},
      {" 1", 21, FAIL, 0},
  };
  for (const Case &c : cases) {
    // No case expects 77, so a success that stores nothing is noticed.
    uint64_t value = 77;
    EXPECT_EQ(is_uint64_n(c.text, c.n, &value), c.rc) << c.text << " n=" << c.n;
    if (c.rc == SUCCEED) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  // A null result pointer asks for the check alone.
  EXPECT_EQ(is_uint64_n("5", 21, nullptr), SUCCEED);
}

TEST(Num, IsUshort) {
  // A wanted value of -1 marks text that must be refused; 65535 is the largest accepted.
  const std::pair<const char *, int> cases[] = {{"65535", 65535}, {"0", 0},  {"65536", -1},
                                                {"", -1},         {" 1", -1}, {"99999", -1}};
  for (auto [text, want] : cases) {
    unsigned short value = 0;
    EXPECT_EQ(is_ushort(text, &value), want >= 0 ? SUCCEED : FAIL) << text;
    if (want >= 0) {
      EXPECT_EQ(value, want);
    }
  }
}

TEST(Num, Str2uint64) {
  struct Case {
    const char *text;
    const char *suffixes;
    int rc;
    uint64_t value;
  };
  // Suffixes are case-sensitive and must be listed: K to T are powers of 1024, so 10K is 10240,
  // while s to w are time units in seconds, so 3m is 180. A suffix without digits fails.
  const Case cases[] = {
      {"10K", "KMGT", SUCCEED, 10240},      {"1G", "KMGT", SUCCEED, 1073741824},
      {"5", "KMGT", SUCCEED, 5},            {"2T", "KMGT", SUCCEED, 2199023255552ULL},
      {"K", "KMGT", FAIL, 0},               {"", "KMGT", FAIL, 0},
      {"10k", "KMGT", FAIL, 0},             {"3m", "smhdw", SUCCEED, 180},
      {"2w", "smhdw", SUCCEED, 1209600},    {"1d", "KMGTsmhdw", SUCCEED, 86400},
      {"7x", "x", SUCCEED, 7},  // a listed character without a multiplier counts 1
  };
  for (const Case &c : cases) {
    uint64_t value = 0;
    EXPECT_EQ(str2uint64(c.text, c.suffixes, &value), c.rc) << c.text;
    if (c.rc == SUCCEED) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(Num, IsHostnameChar) {
  for (char c : std::string("aZ09. _-")) EXPECT_EQ(is_hostname_char(c), SUCCEED) << c;
  // The byte 0xe9 is negative where char is signed, so it also tests the handling of values
  // outside ASCII.
  for (char c : std::string("/,:\t@\xe9")) EXPECT_EQ(is_hostname_char(c), FAIL) << c;
}

TEST(Num, DelZeroes) {
  // Zeroes go only behind a decimal point, so "100" stays as it is; a point left with no digits
  // after it goes too, so "2.000" becomes "2".
  const std::pair<const char *, const char *> cases[] = {
      {"1.500", "1.5"}, {"2.000", "2"}, {"100", "100"}, {"0.000", "0"}, {"10.10", "10.1"}, {"100.0", "100"}};
  for (auto [in, out] : cases) {
    char buf[16];
    kvr_strlcpy(buf, in, sizeof(buf));
    del_zeroes(buf);
    EXPECT_STREQ(buf, out) << in;
  }
}

// ---- clock ----

kvr_timespec_t stamp(int32_t sec, int32_t ns) {
  // The result starts as -1, -1, so a field that kvr_timespec_apply fails to set shows up in the
  // checks.
  kvr_timespec_t raw{sec, ns}, ts{-1, -1};
  kvr_timespec_apply(&raw, &ts);
  return ts;
}

void expect_stamp(kvr_timespec_t ts, int32_t sec, int32_t ns) {
  EXPECT_EQ(ts.sec, sec);
  EXPECT_EQ(ts.ns, ns);
}

// kvr_timespec_apply keeps the last raw reading and a correction between calls, so the order of
// these calls matters. The third equal reading has a correction of 2, which makes 5 into 7.
TEST(Clock, EqualReadingsGetIncreasingStamps) {
  expect_stamp(stamp(1000, 5), 1000, 5);
  expect_stamp(stamp(1000, 5), 1000, 6);
  expect_stamp(stamp(1000, 5), 1000, 7);
  // A new reading resets the correction, even when it is below a stamp
  // handed out before: the comparison is with the raw reading.
  expect_stamp(stamp(1000, 6), 1000, 6);
  expect_stamp(stamp(1000, 6), 1000, 7);
}

TEST(Clock, CorrectionCarriesIntoSeconds) {
  // The seconds differ from those of the test before, so no correction carries over from it.
  expect_stamp(stamp(2000, 999999999), 2000, 999999999);
  expect_stamp(stamp(2000, 999999999), 2001, 0);
  expect_stamp(stamp(2000, 999999999), 2001, 1);
}

TEST(Clock, RealClockAndNtpEpoch) {
  kvr_timespec_t a, b;
  kvr_timespec(&a);
  kvr_timespec(&b);
  // Strictly later, even if both calls read the same time from the system clock, because the
  // tie-break then adds a nanosecond.
  EXPECT_TRUE(b.sec > a.sec || (b.sec == a.sec && b.ns > a.ns));
  EXPECT_GE(a.ns, 0);
  EXPECT_LE(a.ns, 999999999);
  double unix_now = kvr_time(), ntp_now = kvr_current_time();
  // 2208988800 is the number of seconds from 1900, where NTP time starts, to 1970: 25567 days of
  // 86400. The tolerance covers the time between the two calls.
  EXPECT_NEAR(ntp_now - unix_now, 2208988800.0, 1.0);
  EXPECT_NEAR(unix_now, static_cast<double>(time(nullptr)), 2.0);
}

// ---- aliases ----

class Alias : public testing::Test {
 protected:
  // The alias list outlives a test, so without this a name added in one test would still be
  // expanded, or refused as a duplicate, in the next.
  void TearDown() override { alias_list_free(); }
  static std::string expand(const char *key, size_t max_len = 2048) {
    std::vector<char> buf(max_len);
    alias_expand(key, buf.data(), max_len);
    // The return converts the text up to the terminator into a new string, so it stays valid when
    // buf is gone.
    return buf.data();
  }
};

TEST_F(Alias, ExpandsExactWholeKeysOnce) {
  add_alias("my.ping", "agent.ping");
  add_alias("my.alias", "my.ping");
  EXPECT_EQ(expand("my.ping"), "agent.ping");
  EXPECT_EQ(expand("my.alias"), "my.ping");  // no second expansion
  EXPECT_EQ(expand("my.ping[x]"), "my.ping[x]");
  EXPECT_EQ(expand("other"), "other");
  EXPECT_EQ(expand("my.ping", 5), "agen");  // bounded copy
}

TEST_F(Alias, NamesLongerThan118CharactersNeverMatch) {
  // Different letters keep the two names from sharing a prefix; the 118 b's looked up below are
  // what the longer name would become if it were stored cut.
  std::string longest(118, 'a'), too_long(119, 'b');
  add_alias(longest.c_str(), "agent.ping");
  add_alias(too_long.c_str(), "agent.version");
  EXPECT_EQ(expand(longest.c_str()), "agent.ping");
  EXPECT_EQ(expand(too_long.c_str()), too_long);
  std::string prefix(118, 'b');
  EXPECT_EQ(expand(prefix.c_str()), prefix);  // the stored prefix answers for nothing
}

TEST_F(Alias, DuplicateNameIsRefused) {
  EXPECT_EQ(add_alias("dup", "agent.ping"), SUCCEED);
  testing::internal::CaptureStderr();
  EXPECT_EQ(add_alias("dup", "agent.version"), FAIL);
  // Only the message's own text is looked for, so a prefix or line end around it makes no
  // difference.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to add Alias \"dup\": duplicate name"),
            std::string::npos);
  // The refused call must leave the first definition in force.
  EXPECT_EQ(expand("dup"), "agent.ping");
}

// ---- long options ----
// The parser keeps static state; setting kvr_optind to 0 starts it afresh, as
// at the start of a process.

struct Parsed {
  std::vector<std::string> results;  // option character or "0", with its argument
  // The words in the order the parser left them, for checking the permutation.
  std::vector<std::string> argv_after;
  // Index of the first word that was not consumed, counted in the permuted order.
  int optind;
  std::string err;
};

// The words are taken by value because argv points into their storage, which must be writable and
// outlive the parsing; the vector is not resized after the pointers are taken.
Parsed parse(const char *optstring, const kvr_option *longopts, std::vector<std::string> words) {
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  kvr_optind = 0;
  Parsed p;
  testing::internal::CaptureStderr();
  for (int ch; (ch = kvr_getopt_long(argc, argv.data(), optstring, longopts, nullptr)) != -1;) {
    // Codes 0 and 1 are not printable, so they are spelled as digits.
    std::string r = ch == 0 ? "0" : ch == 1 ? "1" : std::string(1, static_cast<char>(ch));
    // An option without an argument must leave kvr_optarg null; a value kept from the option
    // before would show up here.
    if (kvr_optarg != nullptr) r += std::string("=") + kvr_optarg;
    p.results.push_back(r);
  }
  p.err = testing::internal::GetCapturedStderr();
  for (int i = 0; i < argc; i++) p.argv_after.push_back(argv[static_cast<size_t>(i)]);
  p.optind = kvr_optind;
  return p;
}

using Words = std::vector<std::string>;

// Target of --set, which stores 7 here instead of returning it.
int flag_word = 0;
// The second field is 0 for no argument, 1 for a required and 2 for an optional one. As the
// matching cases below show, --full with 0x10 cannot be shortened, and --eq with 0x21 takes its
// argument only behind '='. The positions count too, since FlagPointerAndIndex expects --opt at 5
// and --set at 6.
const kvr_option kTestOptions[] = {
    {"alpha", 1, nullptr, 'a'},     {"beta", 0, nullptr, 'b'},  {"bravo", 0, nullptr, 'B'},
    {"full", 0x10, nullptr, 'f'},   {"eq", 0x21, nullptr, 'e'}, {"opt", 2, nullptr, 'o'},
    {"set", 0, &flag_word, 7},      {nullptr, 0, nullptr, 0},
};

std::string err_line(const std::string &message) {
  return std::string(progname) + " [" + std::to_string(getpid()) + "]: " + message + "\n";
}

TEST(Getopt, PermutesNonOptionsBehindOptions) {
  Parsed p = parse("a:b", kTestOptions, {"prog", "x", "-b", "y", "-a", "1", "z"});
  EXPECT_EQ(p.results, (Words{"b", "a=1"}));
  // Options move to the front together with their arguments, and the other words keep their order
  // behind them. Three words were consumed after the program name, so kvr_optind is 4 and points
  // at "x".
  EXPECT_EQ(p.argv_after, (Words{"prog", "-b", "-a", "1", "x", "y", "z"}));
  EXPECT_EQ(p.optind, 4);
  EXPECT_EQ(p.err, "");
}

TEST(Getopt, DoubleDashEndsOptions) {
  Parsed p = parse("b", kTestOptions, {"prog", "-b", "--", "-b"});
  EXPECT_EQ(p.results, (Words{"b"}));
  // The double dash itself is consumed, so index 3 is the second "-b", left as an ordinary word.
  EXPECT_EQ(p.optind, 3);
}

TEST(Getopt, OrderingsFromTheOptionString) {
  // A leading '+' stops at the first word that is not an option, while a leading '-' returns such
  // a word in place, as code 1 with the word as its argument.
  EXPECT_EQ(parse("+b", kTestOptions, {"prog", "x", "-b"}).results, (Words{}));
  EXPECT_EQ(parse("-b", kTestOptions, {"prog", "x", "-b"}).results, (Words{"1=x", "b"}));
}

TEST(Getopt, ShortOptionArguments) {
  // An argument may be attached or be the next word, but an optional one must be attached, so "-o"
  // does not take "-ox". In "-ba3" the letter b takes none, so the scan goes on to a with "3".
  EXPECT_EQ(parse("a:o::b", nullptr, {"prog", "-a1", "-a", "2", "-o", "-ox", "-ba3"}).results,
            (Words{"a=1", "a=2", "o", "o=x", "b", "a=3"}));
  // With a leading colon a missing argument returns ':' instead of 0, and kvr_optopt tells which
  // option lacked it.
  Parsed missing = parse(":a:", nullptr, {"prog", "-a"});
  EXPECT_EQ(missing.results, (Words{":"}));
  EXPECT_EQ(kvr_optopt, 'a');
  EXPECT_EQ(missing.err, err_line("kvr_option requires an argument -- a"));
  // After the unknown x the scan continues in the same word and still finds b.
  Parsed unknown = parse("b", nullptr, {"prog", "-xb", "-:"});
  EXPECT_EQ(unknown.results, (Words{"0", "b", "0"}));
  EXPECT_EQ(unknown.err, err_line("illegal kvr_option -- x") + err_line("illegal kvr_option -- :"));
}

TEST(Getopt, LongOptionMatching) {
  struct Case {
    Words words;
    Words results;
    std::string err;
  };
  // A name may be shortened while it stays unique: --br is bravo, but --b also fits beta. Both '='
  // and '#' separate an argument. An empty one after '=' makes the parser take the next word, so
  // "--alpha=" with "w" gives w and fails at the end of the list; for --beta it counts as no
  // argument.
  const Case cases[] = {
      {{"prog", "--alpha=1", "--alpha#2", "--al", "3", "--alpha="}, {"a=1", "a=2", "a=3", "0"},
       err_line("kvr_option `--alpha' requires an argument")},
      {{"prog", "--alpha=", "w"}, {"a=w"}, ""},
      {{"prog", "--b"}, {"0"}, err_line("kvr_option `--b' is ambiguous")},
      {{"prog", "--beta", "--br"}, {"b", "B"}, ""},
      {{"prog", "--nope=1"}, {"0"}, err_line("unrecognized kvr_option `--nope=1'")},
      {{"prog", "--fu", "--full"}, {"0", "f"}, err_line("unrecognized kvr_option `--fu'")},
      {{"prog", "--beta=x", "--beta="}, {"0", "b"}, err_line("kvr_option `--beta' doesn't allow an argument")},
      {{"prog", "--eq", "v", "--eq=v"}, {"0", "e=v"}, err_line("kvr_option `--eq=' requires an argument")},
      {{"prog", "--opt", "--opt=v"}, {"o", "o=v"}, ""},
  };
  for (const Case &c : cases) {
    Parsed p = parse("a:bB", kTestOptions, c.words);
    EXPECT_EQ(p.results, c.results) << c.words[1];
    EXPECT_EQ(p.err, c.err) << c.words[1];
  }
}

TEST(Getopt, FlagPointerAndIndex) {
  std::string w0 = "prog", w1 = "--set", w2 = "--opt";
  // The call is made directly because parse passes a null index pointer.
  char *argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
  kvr_optind = 0;
  // Cleared first, so that the 7 checked below must come from this call.
  flag_word = 0;
  int index = 99;
  // An option with a flag pointer returns 0 and stores its value through the pointer.
  EXPECT_EQ(kvr_getopt_long(3, argv, "", kTestOptions, &index), 0);
  EXPECT_EQ(flag_word, 7);
  EXPECT_EQ(index, 6);
  EXPECT_EQ(kvr_getopt_long(3, argv, "", kTestOptions, &index), 'o');
  EXPECT_EQ(index, 5);
  EXPECT_EQ(kvr_getopt_long(3, argv, "", kTestOptions, &index), -1);
  // The end of the options also resets the index, so the position of --opt does not linger.
  EXPECT_EQ(index, -1);
}

TEST(Getopt, SilentWhenOpterrIsZero) {
  kvr_opterr = 0;
  Parsed p = parse("b", kTestOptions, {"prog", "-x", "--nope"});
  // The switch is global, and other tests expect messages, so it is turned on again before the
  // checks. The return codes are the same with or without messages.
  kvr_opterr = 1;
  EXPECT_EQ(p.results, (Words{"0", "0"}));
  EXPECT_EQ(p.err, "");
}

}  // namespace
