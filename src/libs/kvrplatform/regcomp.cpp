// The compile cost of a pattern, estimated the way glibc builds it, so that
// a pattern from outside is refused only when compiling it would cost more
// than KVR_REGEX_COST_BOUND. glibc expands every bounded repetition into
// copies of its operand, and writes the optional copies of "x{m,n}" as
// nested alternatives whose epsilon closures hold every inner alternative:
// a node costs a few hundred bytes and microseconds, the closures grow with
// the square of the optional copies and of the runs of optional items side
// by side. Anchors ("^", "$", word boundaries) are the other cost: glibc
// copies the empty paths that follow each anchor with its constraint, and
// anchors that reach one another along such paths multiply those copies.
// bench/regcomp_cost.cpp measures the figures behind the weights. Nothing is
// kept.
#include "kvrplatform/regcomp.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace {

// What an item (an atom, a group, a repetition, a branch) adds to the
// compiled pattern. Doubles: the products of nested counts may be huge, and
// only their comparison with the bound matters.
struct cost_t {
  double nodes = 0;     // nodes of the expanded tree
  double closure = 0;   // entries of the epsilon closures among them
  double entry = 0;     // closure entries reached from the item's start
  double exits = 0;     // nodes from which the end of the item is reached
  bool nullable = true; // whether the item can match the empty text
  double lead = 0;      // anchors reached from the item's start by empty paths
  double open = 0;      // anchors from which the item's end is reached so
  double pairs = 0;     // anchors reaching another anchor by an empty path
  double nested = 0;    // closure entries of repeated copies that can be empty
};

// Measured on glibc (bench_regcomp_cost): a node takes about 200 bytes and
// 0.4 us (so 512 bytes stands for its time against a 50 ms bound), one
// closure entry 16 bytes (the closure and its inverse).
constexpr double kNodeBytes = 512;
constexpr double kClosureEntryBytes = 16;
// Two anchors joined by an empty path: "(\b){0,17}" (544 such pairs) takes
// about 50 ms, and the time grows with the fourth or fifth power of the
// count ("(\b){0,50}" runs out of 2 GB).
constexpr double kAnchorPairBytes = 128 * 1024;

double bytes(const cost_t &c) {
  return c.nodes * kNodeBytes + c.closure * kClosureEntryBytes + c.pairs * kAnchorPairBytes;
}

constexpr cost_t kAtom{1, 0, 1, 1, false};
// "^", "$" and the like match the empty text.
constexpr cost_t kAnchor{1, 0, 1, 1, true, 1, 1, 0};

// An anchor in front of an item that can be empty copies all of it; where
// that item repeats copies that can themselves be empty, the copies cost far
// more than the item: "^(a{0,50}){0,50}$" takes 170 ms and 107 MB against
// 11 ms and 11 MB without its anchors ("^x{0,1000}$" only doubles).
constexpr double kCopiedNestWeight = 16;

// The closure entries that an anchor in front of `x` copies: the whole of an
// `x` that can be empty, else the closure among the nodes of its start.
double copied_closure(const cost_t &x) {
  if (x.nullable) return x.closure + (kCopiedNestWeight - 1) * x.nested;
  return std::min(x.closure, x.entry * x.entry);
}

// `right` after `left`: the nodes that end `left` reach the start of
// `right`; a `left` that can be empty lets its start reach `right` too.
cost_t concat(const cost_t &left, const cost_t &right) {
  cost_t c;
  c.nodes = left.nodes + right.nodes;
  c.closure = left.closure + right.closure + left.exits * right.entry;
  c.entry = left.nullable ? left.entry + right.entry : left.entry;
  c.exits = right.nullable ? left.exits + right.exits : right.exits;
  c.nullable = left.nullable && right.nullable;
  c.closure += left.open * copied_closure(right);
  c.pairs = left.pairs + right.pairs + left.open * right.lead;
  c.nested = left.nested + right.nested;
  c.lead = left.nullable ? left.lead + right.lead : left.lead;
  c.open = right.nullable ? left.open + right.open : right.open;
  return c;
}

// "x{min,max}" (max < 0: no upper bound): min copies, then max - min
// optional copies nested as ((x)?x)?..., or one starred copy. The outer
// alternatives of the nest each hold every inner one in their closure.
cost_t repeat(const cost_t &x, double min, double max) {
  bool star = max < 0;
  double copies = star ? min + 1 : max;
  double optional = star ? 1 : max - min;
  if (copies == 0) return cost_t{};
  cost_t c;
  c.nodes = copies * (x.nodes + 1);
  c.closure = copies * x.closure + copies * x.exits * x.entry + optional * x.entry;
  c.nested = copies * x.nested;
  if (x.nullable) {
    // Every alternative of the nest, and every end of a copy, reaches the
    // starts of all the copies after it through the empty ones.
    double through_empty = optional * copies * (1 + x.entry) + copies * copies * x.exits * x.entry;
    c.closure += through_empty;
    c.nested += through_empty;
  } else {
    c.closure += optional * optional / 2;
  }
  // Copies that can be empty pass their start on to the next copy.
  c.entry = (min == 0 ? optional : 0) + (x.nullable ? copies : 1) * x.entry;
  c.exits = x.nullable ? copies * x.exits : x.exits + (optional > 0 ? 1 : 0);
  c.nullable = min == 0 || x.nullable;
  // The open anchors of a copy reach the start of the next copy, and of
  // every later one through copies that can be empty; a starred copy
  // reaches itself.
  double reached = x.nullable ? copies * (copies - 1) / 2 + (star ? copies : 0) : copies - 1 + (star ? 1 : 0);
  c.pairs = copies * x.pairs + reached * x.open * x.lead;
  c.closure += reached * x.open * copied_closure(x) * (x.nullable ? copies : 1);
  c.lead = x.nullable ? copies * x.lead : x.lead;
  c.open = x.nullable ? copies * x.open : std::min(copies, optional + 1) * x.open;
  return c;
}

// Alternatives: one node joins them, its closure holds all their starts.
cost_t either(const cost_t &a, const cost_t &b) {
  cost_t c;
  c.nodes = a.nodes + b.nodes + 1;
  c.closure = a.closure + b.closure + a.entry + b.entry;
  c.entry = a.entry + b.entry + 1;
  c.exits = a.exits + b.exits;
  c.nullable = a.nullable || b.nullable;
  c.pairs = a.pairs + b.pairs;
  c.nested = a.nested + b.nested;
  c.lead = a.lead + b.lead;
  c.open = a.open + b.open;
  return c;
}

// A group's subexpression marks: a node at each end.
cost_t grouped(const cost_t &inner) {
  cost_t c = inner;
  c.nodes += 2;
  c.entry += 1;
  c.exits += 1;
  return c;
}

// One open group: its finished alternatives, the branch being read and, for
// a repetition that follows, that branch without its last item.
struct group_t {
  cost_t alternatives{};
  bool has_alternatives = false;
  cost_t branch{};
  cost_t before_last{};
  cost_t last{};
  bool has_last = false;
};

class budget_scan {
 public:
  budget_scan(std::string_view p, bool extended) : p_(p), extended_(extended) { groups_.emplace_back(); }

  // The estimated cost in bytes of the whole pattern.
  double cost() {
    while (i_ < p_.size()) step();
    while (groups_.size() > 1) close_group();
    return bytes(finished(groups_.back()));
  }

 private:
  static cost_t finished(const group_t &g) {
    return g.has_alternatives ? either(g.alternatives, g.branch) : g.branch;
  }

  void step() {
    char c = p_[i_++];
    if (c == '\\' && i_ < p_.size()) {
      escaped(p_[i_++]);
    } else if (c == '[') {
      skip_bracket();
      item(kAtom);
    } else if (c == '^' || c == '$') {
      item(kAnchor);
    } else if (extended_ && c == '(') {
      groups_.emplace_back();
    } else if (extended_ && c == ')' && groups_.size() > 1) {
      close_group();
    } else if (extended_ && c == '|') {
      alternative();
    } else if (c == '*') {
      repeat_last(0, -1);
    } else if (extended_ && c == '?') {
      repeat_last(0, 1);
    } else if (extended_ && c == '+') {
      repeat_last(1, -1);
    } else if (extended_ && c == '{') {
      interval(std::string_view("}"));
    } else {
      item(kAtom);
    }
  }

  // The character after a backslash: an anchor, a basic pattern's
  // operators, or a quoted character (or a back-reference) that counts as
  // one atom. glibc reads a word boundary as the choice of two anchors.
  void escaped(char c) {
    if (c == 'b' || c == 'B') return item(either(kAnchor, kAnchor));
    if (c == '<' || c == '>' || c == '`' || c == '\'') return item(kAnchor);
    if (extended_) return item(kAtom);
    switch (c) {
      case '(': groups_.emplace_back(); break;
      case ')':
        if (groups_.size() > 1) close_group();
        break;
      case '|': alternative(); break;
      case '{': interval(std::string_view("\\}")); break;
      case '+': repeat_last(1, -1); break;
      case '?': repeat_last(0, 1); break;
      default: item(kAtom); break;
    }
  }

  void item(const cost_t &c) {
    group_t &g = groups_.back();
    g.before_last = g.branch;
    g.last = c;
    g.has_last = true;
    g.branch = concat(g.branch, c);
  }

  void alternative() {
    group_t &g = groups_.back();
    g.alternatives = finished(g);
    g.has_alternatives = true;
    g.branch = cost_t{};
    g.has_last = false;
  }

  void close_group() {
    cost_t inner = grouped(finished(groups_.back()));
    groups_.pop_back();
    item(inner);
  }

  // Replaces the last item by its repetition; without one the operator is
  // an ordinary character or nothing, as glibc takes it.
  void repeat_last(double min, double max) {
    group_t &g = groups_.back();
    if (!g.has_last) return;
    g.last = repeat(g.last, min, max);
    g.branch = concat(g.before_last, g.last);
  }

  // Reads a count; false when there are no digits. Large counts saturate:
  // glibc refuses counts above RE_DUP_MAX itself.
  bool number(double *n) {
    size_t start = i_;
    *n = 0;
    while (i_ < p_.size() && isdigit(static_cast<unsigned char>(p_[i_]))) {
      if (*n < 1e9) *n = *n * 10 + (p_[i_] - '0');
      i_++;
    }
    return i_ > start;
  }

  // "{m}", "{m,}", "{m,n}" or "{,n}" up to `close`; anything else leaves the
  // brace as an ordinary character.
  void interval(std::string_view close) {
    size_t brace = i_;
    double low = 0, high = 0;
    bool has_low = number(&low), comma = false, has_high = false;
    if (i_ < p_.size() && p_[i_] == ',') {
      comma = true;
      i_++;
      has_high = number(&high);
    }
    if ((!has_low && !has_high) || p_.substr(i_, close.size()) != close) {
      i_ = brace;
      return item(kAtom);
    }
    i_ += close.size();
    repeat_last(low, has_high ? high : comma ? -1 : low);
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
  std::vector<group_t> groups_;
};

}  // namespace

double kvr_regex_cost(const char *pattern, int cflags) {
  return budget_scan(pattern, (cflags & REG_EXTENDED) != 0).cost();
}

bool kvr_regex_within_budget(const char *pattern, int cflags) {
  return kvr_regex_cost(pattern, cflags) <= KVR_REGEX_COST_BOUND;
}

int kvr_regcomp(regex_t *re, const char *pattern, int cflags) {
  if (!kvr_regex_within_budget(pattern, cflags)) return REG_ESPACE;
  return regcomp(re, pattern, cflags);
}
