// Tests of the regular expression search and of global regular expressions.
#include <gtest/gtest.h>

#include <string>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/regexp.h"

namespace {

// A match is returned as a pointer into the searched string, so the expected start is checked as
// c.string + c.start: for "b+" in "abbbc" that is string + 1, with length 3.
TEST(Regexp, MatchGivesStartAndLength) {
  struct Case {
    const char *string;
    const char *pattern;
    bool icase;
    int start;  // -1: no match
    int len;
  };
  // The two newline cases fix line-wise matching: ^ also matches after '\n', so "^x" is found at 2
  // in "a\nx", and . does not cross '\n', so "a.x" fails on "a\nxb".
  const Case cases[] = {
      {"abbbc", "b+", false, 1, 3},   {"abbbc", "B+", true, 1, 3},  {"abbbc", "B+", false, -1, 0},
      {"a\nx", "^x", false, 2, 1},    {"a\nxb", "a.x", false, -1, 0}, {"abc", "(", false, -1, 0},
      {"", "^$", false, 0, 0},        {"abc", "c$", false, 2, 1},
  };
  for (const auto &c : cases) {
    // No case expects -5, so a search that finds nothing must store 0 itself, also for "(", which
    // does not compile.
    int len = -5;
    const char *m = c.icase ? kvr_iregexp_match(c.string, c.pattern, &len) : kvr_regexp_match(c.string, c.pattern, &len);
    if (c.start < 0) {
      EXPECT_EQ(m, nullptr) << c.pattern;
    } else {
      EXPECT_EQ(m, c.string + c.start) << c.pattern;
    }
    EXPECT_EQ(len, c.len) << c.pattern;
  }
  // A null string is no match, and the length pointer may be null.
  EXPECT_EQ(kvr_regexp_match(nullptr, "a", nullptr), nullptr);
}

// Compiled patterns are kept per process: results must not depend on what
// was matched before, with the same pattern in the other case mode, a bad
// pattern in between, or more patterns than the cache holds.
TEST(Regexp, ResultsDoNotDependOnEarlierPatterns) {
  // The second and third rounds repeat the opening checks after the loop has pushed twice the
  // cache's capacity through it.
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(kvr_regexp_match("ABC", "b", nullptr), nullptr);
    EXPECT_NE(kvr_iregexp_match("ABC", "b", nullptr), nullptr);
    EXPECT_EQ(kvr_regexp_match("ABC", "(", nullptr), nullptr);
    // Three x's would satisfy this repetition, so the expected nullptr is no ordinary mismatch: a
    // pattern the engine cannot handle must read as no match.
    EXPECT_EQ(kvr_regexp_match("xxx", "x{1,32767}", nullptr), nullptr);
    for (size_t i = 0; i < 2 * KVR_REGEXP_CACHE_SIZE; i++) {
      std::string pattern = "^p" + std::to_string(i) + "$";
      // The anchors let each pattern accept a single string, and the miss is the string the next
      // pattern accepts. An entry mixed up with its neighbour therefore shows: "^p4$" takes p4 and
      // must refuse p5.
      std::string hit = "p" + std::to_string(i), miss = "p" + std::to_string(i + 1);
      EXPECT_NE(kvr_regexp_match(hit.c_str(), pattern.c_str(), nullptr), nullptr) << pattern;
      EXPECT_EQ(kvr_regexp_match(miss.c_str(), pattern.c_str(), nullptr), nullptr) << pattern;
    }
  }
}

// A list of global regular expressions that is cleaned and released after
// each test.
class GlobalRegexps : public ::testing::Test {
 protected:
  // The array starts out null; add_regexp_ex gets its address because growing may move it.
  KVR_REGEXP *regexps = nullptr;
  // alloc is the capacity in entries and num the entries in use.
  int alloc = 0, num = 0;

  void add(const char *name, const char *expression, int type, char delimiter = ',', int cs = KVR_CASE_SENSITIVE) {
    add_regexp_ex(&regexps, &alloc, &num, name, expression, type, delimiter, cs);
  }
  // A pattern that starts with '@' names entries of the list; other patterns are used as
  // expressions themselves.
  int match(const char *string, const char *pattern, int cs = KVR_CASE_SENSITIVE) {
    return regexp_match_ex(regexps, num, string, pattern, cs);
  }
  void TearDown() override {
    // Cleaning comes first because it works on the entries inside the array; it leaves the array
    // itself allocated, hence the separate kvr_free. Tests that add nothing pass a null array with
    // num 0.
    clean_regexps_ex(regexps, &num);
    kvr_free(regexps);
  }
};

TEST_F(GlobalRegexps, PlainPatterns) {
  struct Case {
    const char *string;
    const char *pattern;
    int cs;
    int result;
  };
  // Empty and null patterns accept any string. The value 2 is neither case mode, so "error" fails
  // even on a string that contains it.
  const Case cases[] = {
      {"", "", KVR_CASE_SENSITIVE, SUCCEED},
      {"anything", nullptr, KVR_CASE_SENSITIVE, SUCCEED},
      {"an error", "error", KVR_CASE_SENSITIVE, SUCCEED},
      {"an ERROR", "error", KVR_CASE_SENSITIVE, FAIL},
      {"an ERROR", "error", KVR_IGNORE_CASE, SUCCEED},
      {"an error", "error", 2, FAIL},
      {"an error", "(", KVR_IGNORE_CASE, FAIL},
  };
  for (const auto &c : cases) EXPECT_EQ(match(c.string, c.pattern, c.cs), c.result) << c.string;
}

TEST_F(GlobalRegexps, EntriesOfOneNameMustAllPass) {
  add("alert", "disk", REGEXP_TYPE_CONTAINS);
  add("alert", "test", REGEXP_TYPE_NOT_CONTAINS);
  // This entry would fail all the strings below, so the SUCCEED for "disk full" shows that entries
  // of other names are skipped.
  add("other", "never", REGEXP_TYPE_CONTAINS);
  EXPECT_EQ(match("disk full", "@alert"), SUCCEED);
  EXPECT_EQ(match("disk test", "@alert"), FAIL);
  EXPECT_EQ(match("nothing", "@alert"), FAIL);
  // A name without entries fails instead of passing for want of a failed entry.
  EXPECT_EQ(match("disk full", "@missing"), FAIL);
}

TEST_F(GlobalRegexps, EveryTypeAndCase) {
  struct Case {
    const char *expression;
    int type;
    char delimiter;
    int cs;
    const char *string;
    int result;
  };
  // An empty piece between delimiters matches any string, but one after the last delimiter is not
  // counted: "error,,fail" accepts "anything", "error," does not accept "it did fail". A '\0'
  // delimiter keeps "a,b" whole. A bad pattern counts as not matching, so "(" succeeds under
  // REGEXP_TYPE_NOT_MATCHES.
  const Case cases[] = {
      {"Disk", REGEXP_TYPE_CONTAINS, ',', KVR_IGNORE_CASE, "disk full", SUCCEED},
      {"Disk", REGEXP_TYPE_CONTAINS, ',', KVR_CASE_SENSITIVE, "disk full", FAIL},
      {"error,fail", REGEXP_TYPE_CONTAINS_ANY, ',', KVR_CASE_SENSITIVE, "it did fail", SUCCEED},
      {"error,", REGEXP_TYPE_CONTAINS_ANY, ',', KVR_CASE_SENSITIVE, "it did fail", FAIL},
      {"error,", REGEXP_TYPE_CONTAINS_ANY, ',', KVR_CASE_SENSITIVE, "an error", SUCCEED},
      {"error,,fail", REGEXP_TYPE_CONTAINS_ANY, ',', KVR_CASE_SENSITIVE, "anything", SUCCEED},
      {"", REGEXP_TYPE_CONTAINS_ANY, ',', KVR_CASE_SENSITIVE, "anything", FAIL},
      {"ERROR|FAIL", REGEXP_TYPE_CONTAINS_ANY, '|', KVR_IGNORE_CASE, "a fail", SUCCEED},
      {"a,b", REGEXP_TYPE_CONTAINS_ANY, '\0', KVR_CASE_SENSITIVE, "x a,b", SUCCEED},
      {"x", REGEXP_TYPE_NOT_CONTAINS, ',', KVR_IGNORE_CASE, "aXb", FAIL},
      {"^[0-9]+$", REGEXP_TYPE_MATCHES, ',', KVR_CASE_SENSITIVE, "123", SUCCEED},
      {"^[a-z]+$", REGEXP_TYPE_MATCHES, ',', KVR_IGNORE_CASE, "ABC", SUCCEED},
      {"(", REGEXP_TYPE_MATCHES, ',', KVR_CASE_SENSITIVE, "(", FAIL},
      {"(", REGEXP_TYPE_NOT_MATCHES, ',', KVR_CASE_SENSITIVE, "(", SUCCEED},
      {"b", REGEXP_TYPE_NOT_MATCHES, ',', KVR_CASE_SENSITIVE, "abc", FAIL},
      {"b", 5, ',', KVR_CASE_SENSITIVE, "abc", FAIL},
      {"b", REGEXP_TYPE_CONTAINS, ',', 2, "abc", FAIL},
  };
  for (const auto &c : cases) {
    // Entries of one name must all pass, so the previous case's "r" has to go first; the new one
    // then sits at index 0.
    clean_regexps_ex(regexps, &num);
    add("r", c.expression, c.type, c.delimiter, c.cs);
    EXPECT_EQ(match(c.string, "@r"), c.result) << c.expression << " / " << c.string;
    // Matching must leave the stored list whole, delimiters included, or a second match would see
    // a different expression.
    EXPECT_STREQ(regexps[0].expression, c.expression);
  }
}

TEST_F(GlobalRegexps, CleanKeepsTheArrayForReuse) {
  // 17 entries bring the capacity to 32. The 20 added after cleaning fit into that, so neither the
  // pointer nor alloc may change.
  for (int i = 0; i < 17; i++) add("n", "e", REGEXP_TYPE_CONTAINS);
  EXPECT_EQ(alloc, 32);
  clean_regexps_ex(regexps, &num);
  EXPECT_EQ(num, 0);
  KVR_REGEXP *before = regexps;
  for (int i = 0; i < 20; i++) add("m", "f", REGEXP_TYPE_CONTAINS);
  EXPECT_EQ(regexps, before);
  EXPECT_EQ(alloc, 32);
  EXPECT_EQ(num, 20);
}

}  // namespace
