// The copy budget of a pattern, measured the way glibc compiles it: every
// repetition "x{m,n}" becomes n copies of x ("x{m,}" m + 1, "x+" two), an
// operand that is itself repeated being copied whole. Nothing is kept.
#include "kvrplatform/regcomp.h"

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

// One open group: the expanded size of its finished alternatives, of the
// alternative being read, and of the last item read (what a repetition
// applies to; 0 when there is none).
struct group_t {
  uint64_t alternatives = 0;
  uint64_t branch = 0;
  uint64_t last = 0;
};

class budget_scan {
 public:
  budget_scan(std::string_view p, bool extended) : p_(p), extended_(extended) { groups_.emplace_back(); }

  bool within() {
    while (i_ < p_.size() && ok_) step();
    return ok_;
  }

 private:
  void step() {
    char c = p_[i_++];
    if (c == '\\' && i_ < p_.size()) {
      escaped(p_[i_++]);
    } else if (c == '[') {
      skip_bracket();
      atom();
    } else if (extended_ && c == '(') {
      groups_.emplace_back();
    } else if (extended_ && c == ')' && groups_.size() > 1) {
      close_group();
    } else if (extended_ && c == '|') {
      alternative();
    } else if (c == '*' || (extended_ && c == '?')) {
      // The operand is kept once.
    } else if (extended_ && c == '+') {
      repeat(2);
    } else if (extended_ && c == '{') {
      interval(std::string_view("}"));
    } else {
      atom();
    }
  }

  // The character after a backslash: a basic pattern's operators, or a
  // quoted character (or a back-reference) that counts as one item.
  void escaped(char c) {
    if (extended_) return atom();
    switch (c) {
      case '(': groups_.emplace_back(); break;
      case ')':
        if (groups_.size() > 1) close_group();
        break;
      case '|': alternative(); break;
      case '{': interval(std::string_view("\\}")); break;
      case '+': repeat(2); break;
      case '?': break;
      default: atom(); break;
    }
  }

  void atom() {
    group_t &g = groups_.back();
    g.branch += 1;
    g.last = 1;
  }

  void alternative() {
    group_t &g = groups_.back();
    g.alternatives += g.branch;
    g.branch = 0;
    g.last = 0;
  }

  void close_group() {
    group_t inner = groups_.back();
    groups_.pop_back();
    group_t &g = groups_.back();
    g.last = inner.alternatives + inner.branch;
    g.branch += g.last;
  }

  // Makes `copies` of the last item (0 removes it), counting the copies
  // added against the budget.
  void repeat(uint64_t copies) {
    group_t &g = groups_.back();
    if (g.last == 0) return;
    if (copies > 1) added_ += g.last * (copies - 1);
    if (added_ > KVR_REGEX_COPY_BUDGET) ok_ = false;
    g.branch = g.branch - g.last + g.last * copies;
    g.last *= copies;
  }

  // Reads a count; false when there are no digits. Counts past the limit
  // end the scan.
  bool number(uint64_t *n) {
    size_t start = i_;
    *n = 0;
    while (i_ < p_.size() && isdigit(static_cast<unsigned char>(p_[i_]))) {
      if (*n <= KVR_REGEX_MAX_COUNT) *n = *n * 10 + static_cast<uint64_t>(p_[i_] - '0');
      i_++;
    }
    return i_ > start;
  }

  // "{m}", "{m,}", "{m,n}" or "{,n}" up to `close`; anything else leaves the
  // brace as an ordinary character.
  void interval(std::string_view close) {
    size_t brace = i_;
    uint64_t low = 0, high = 0;
    bool has_low = number(&low), comma = false, has_high = false;
    if (i_ < p_.size() && p_[i_] == ',') {
      comma = true;
      i_++;
      has_high = number(&high);
    }
    if ((!has_low && !has_high) || p_.substr(i_, close.size()) != close) {
      i_ = brace;
      return atom();
    }
    i_ += close.size();
    if (low > KVR_REGEX_MAX_COUNT || high > KVR_REGEX_MAX_COUNT) {
      ok_ = false;
      return;
    }
    repeat(has_high ? high : comma ? low + 1 : low);
  }

  // Moves past a bracket expression: a leading "^" and "]" belong to it, as
  // do "[:class:]", "[.coll.]" and "[=equiv=]".
  void skip_bracket() {
    if (i_ < p_.size() && p_[i_] == '^') i_++;
    if (i_ < p_.size() && p_[i_] == ']') i_++;
    while (i_ < p_.size() && p_[i_] != ']') {
      char c = p_[i_++];
      if (c == '[' && i_ < p_.size() && (p_[i_] == ':' || p_[i_] == '.' || p_[i_] == '=')) {
        const char end[] = {p_[i_], ']', '\0'};
        size_t close = p_.find(end, i_ + 1);
        i_ = close == std::string_view::npos ? p_.size() : close + 2;
      }
    }
    if (i_ < p_.size()) i_++;
  }

  std::string_view p_;
  bool extended_;
  size_t i_ = 0;
  uint64_t added_ = 0;
  bool ok_ = true;
  std::vector<group_t> groups_;
};

}  // namespace

bool kvr_regex_within_budget(const char *pattern, int cflags) {
  return budget_scan(pattern, (cflags & REG_EXTENDED) != 0).within();
}

int kvr_regcomp(regex_t *re, const char *pattern, int cflags) {
  if (!kvr_regex_within_budget(pattern, cflags)) return REG_ESPACE;
  return regcomp(re, pattern, cflags);
}
