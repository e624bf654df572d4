// Tests of the copy budget that stands in front of regcomp.
#include <gtest/gtest.h>

#include <regex.h>

#include "kvrplatform/regcomp.h"

namespace {

TEST(RegcompBudget, RepetitionsMultipliedThroughNesting) {
  struct Case {
    const char *pattern;
    int cflags;
    bool within;
  };
  const Case cases[] = {
      {"x{1,32767}", REG_EXTENDED, false},
      {"(a|b){1,20000}", REG_EXTENDED, false},
      {"x{255}", REG_EXTENDED, true},
      {"x{1,256}", REG_EXTENDED, false},
      {"x{256,}", REG_EXTENDED, false},
      // Nesting multiplies: 9 + 10 * 99 copies is within, 9 + 10 * 100 not.
      {"(x{10}){100}", REG_EXTENDED, true},
      {"(x{10}){101}", REG_EXTENDED, false},
      {"((ab){100}){100}", REG_EXTENDED, false},
      // Siblings add up.
      {"a{200}b{200}c{200}d{200}e{200}f{200}", REG_EXTENDED, false},
      {"a{200}b{200}c{200}", REG_EXTENDED, true},
      // A bracket expression is one item, braces inside it are not counts.
      {"[{]{1,300}", REG_EXTENDED, false},
      {"[x{1,32767}]", REG_EXTENDED, true},
      // Braces that are not an interval are ordinary characters.
      {"a{", REG_EXTENDED, true},
      {"a{x,32767}", REG_EXTENDED, true},
      {"\\{1,32767\\}", REG_EXTENDED, true},
      // Basic syntax: only escaped braces count.
      {"x\\{1,32767\\}", 0, false},
      {"\\(ab\\)\\{100\\}", 0, true},
      {"x{1,32767}", 0, true},
      {"", REG_EXTENDED, true},
  };
  for (const auto &c : cases) EXPECT_EQ(kvr_regex_within_budget(c.pattern, c.cflags), c.within) << c.pattern;
}

TEST(RegcompBudget, RefusedPatternIsNotCompiledAndOthersAre) {
  regex_t re;
  EXPECT_EQ(kvr_regcomp(&re, "x{1,32767}", REG_EXTENDED), REG_ESPACE);
  ASSERT_EQ(kvr_regcomp(&re, "x{1,3}y", REG_EXTENDED), 0);
  EXPECT_EQ(regexec(&re, "xxy", 0, nullptr, 0), 0);
  regfree(&re);
  EXPECT_NE(kvr_regcomp(&re, "(", REG_EXTENDED), 0);
}

}  // namespace
