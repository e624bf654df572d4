// Tests of the cost budget that stands in front of regcomp.
#include <gtest/gtest.h>

#include <regex.h>

#include "kvrplatform/regcomp.h"

namespace {

// Each pattern's compile cost on glibc is in the table of
// bench/regcomp_cost.cpp; the bound is 64 MB.
TEST(RegcompBudget, RefusesWhatCompilesIntoMoreThanTheBound) {
  struct Case {
    const char *pattern;
    int cflags;
    bool within;
  };
  const Case cases[] = {
      // Single counts: the optional copies cost their square.
      {"x{1,32767}", REG_EXTENDED, false},
      {"(a|b){1,20000}", REG_EXTENDED, false},
      {"x{0,5000}", REG_EXTENDED, false},
      {"x{1,255}", REG_EXTENDED, true},
      {"x{32767}", REG_EXTENDED, true},
      // Side by side, repetitions add up; 1001 times "a+" is cheap.
      {"a{0,255}b{0,255}c{0,255}d{0,255}root", REG_EXTENDED, true},
      {"a{200}b{200}c{200}d{200}e{200}f{200}", REG_EXTENDED, true},
      {"a\\{200\\}b\\{200\\}c\\{200\\}d\\{200\\}e\\{200\\}f\\{200\\}", 0, true},
      // Nesting multiplies, above all through copies that can be empty.
      {"((ab){100}){100}", REG_EXTENDED, true},
      {"((ab){100}){1000}", REG_EXTENDED, false},
      {"(a{0,50}){0,50}", REG_EXTENDED, true},
      {"(a{0,100}){0,100}", REG_EXTENDED, false},
      {"(a{0,255}){0,255}", REG_EXTENDED, false},
      {"(a?){1000}", REG_EXTENDED, false},
      // A bracket expression is one item, braces inside it are not counts.
      {"[{]{1,32767}", REG_EXTENDED, false},
      {"[x{1,32767}]", REG_EXTENDED, true},
      // Braces that are not an interval are ordinary characters.
      {"a{", REG_EXTENDED, true},
      {"a{x,32767}", REG_EXTENDED, true},
      {"\\{1,32767\\}", REG_EXTENDED, true},
      // Basic syntax: only escaped braces count.
      {"x\\{1,32767\\}", 0, false},
      {"x{1,32767}", 0, true},
      {"", REG_EXTENDED, true},
      // Anchors (word boundaries are two) copy the empty paths that follow
      // them; anchors that reach one another that way cost the most.
      {"(\\b){0,50}", REG_EXTENDED, false},
      {"(\\b){0,30}", REG_EXTENDED, false},
      {"\\(\\b\\)\\{0,50\\}", 0, false},
      {"($){0,255}", REG_EXTENDED, false},
      {"(^){0,100}", REG_EXTENDED, false},
      {"(a|^){0,100}", REG_EXTENDED, false},
      {"((^){0,10}){0,10}", REG_EXTENDED, false},
      {"^(a{0,255}){0,30}$", REG_EXTENDED, false},
      {"^(a{0,50}){0,50}$", REG_EXTENDED, false},
      {"^(a{0,255}){0,20}", REG_EXTENDED, false},
      {"\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b"
       "\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b\\b",
       REG_EXTENDED, false},
      // Anchors that reach no other one stay cheap, however many.
      {"\\bw0\\b|\\bw1\\b|\\bw2\\b|\\bw3\\b|\\bw4\\b|\\bw5\\b|\\bw6\\b|\\bw7\\b|\\bw8\\b|\\bw9\\b"
       "|\\bx0\\b|\\bx1\\b|\\bx2\\b|\\bx3\\b|\\bx4\\b|\\bx5\\b|\\bx6\\b|\\bx7\\b|\\bx8\\b|\\bx9\\b",
       REG_EXTENDED, true},
      {"\\bfoo\\b", REG_EXTENDED, true},
      {"\\bx{0,255}\\b", REG_EXTENDED, true},
      {"^x{0,1000}$", REG_EXTENDED, true},
      {"^a{0,255}b{0,255}c{0,255}d{0,255}root$", REG_EXTENDED, true},
      {"(^|[^0-9])([0-9]{1,3}\\.){3}[0-9]{1,3}($|[^0-9])", REG_EXTENDED, true},
      {"(\\bword\\b ?){0,20}", REG_EXTENDED, true},
      {"(\\b){0,10}", REG_EXTENDED, true},
      {"^ *$", REG_EXTENDED, true},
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
