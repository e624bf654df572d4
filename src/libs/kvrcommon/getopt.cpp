// Long-option parsing in the GNU manner, with the agent's own differences:
// '#' separates a long option's name from its argument like '=', rejected
// options give 0 instead of '?', and no environment variable is consulted.
#include "kvrcommon/getopt.h"

#include <cstring>

#include "kvrcommon/fmt.h"

// Scans argv one option per call and reports through the return value and the kvr_opt globals.
// getopt_internal picks the next word and passes it to long_option or short_option, while nextchar
// keeps the place inside a word of bundled short options between calls. Skipped non-options form
// the block from first_nonopt to last_nonopt, which exchange moves behind the options read since,
// so argv is reordered in place. All this state is global, so a new scan must start by setting
// kvr_optind to 0.
char *kvr_optarg = nullptr;
int kvr_optind = 0;
int kvr_opterr = 1;
int kvr_optopt = '?';

namespace {

enum Ordering { REQUIRE_ORDER = 0, PERMUTE = 1, RETURN_IN_ORDER = 2 };

constexpr int kArgKindMask = 0x0f;
constexpr int kFullNameOnly = 0x10;
constexpr int kAttachedOnly = 0x20;

char *nextchar = nullptr;
Ordering ordering = PERMUTE;
int first_nonopt = 1;
int last_nonopt = 1;

// Moves the skipped non-options [first_nonopt, last_nonopt) behind the
// options [last_nonopt, kvr_optind), keeping the order within each block.
void exchange(char **argv) {
  int bottom = first_nonopt, middle = last_nonopt, top = kvr_optind;
  while (top > middle && middle > bottom) {
    // The shorter block is swapped with the far end of the longer one, which puts it in its final
    // place; the loop then goes on with what is left of the longer block.
    if (top - middle > middle - bottom) {
      int len = middle - bottom;
      for (int i = 0; i < len; i++) {
        char *tem = argv[bottom + i];
        argv[bottom + i] = argv[top - (middle - bottom) + i];
        argv[top - (middle - bottom) + i] = tem;
      }
      top -= len;
    } else {
      int len = top - middle;
      for (int i = 0; i < len; i++) {
        char *tem = argv[bottom + i];
        argv[bottom + i] = argv[middle + i];
        argv[middle + i] = tem;
      }
      bottom += len;
    }
  }
  // For the words "prog a -p" the bounds 1, 2 and 3 give "prog -p a", and the non-option block
  // becomes [2, 3).
  first_nonopt += kvr_optind - last_nonopt;
  last_nonopt = kvr_optind;
}

bool is_nonoption(char **argv, int i) { return argv[i][0] != '-' || argv[i][1] == '\0'; }

void consume_word() {
  // Leaving nextchar on the terminator makes the next call fetch a new word.
  nextchar += strlen(nextchar);
  kvr_optind++;
}

// Handles a long option whose name starts at nextchar; returns the result.
int long_option(int argc, char **argv, const char *optstring, const kvr_option *longopts, int *longind,
                bool long_only) {
  char *nameend = nextchar;
  while (*nameend != '\0' && *nameend != '=' && *nameend != '#') nameend++;
  size_t namelen = static_cast<size_t>(nameend - nextchar);

  const kvr_option *pfound = nullptr;
  int indfound = 0;
  bool exact = false, ambig = false;
  for (int i = 0; longopts[i].name != nullptr; i++) {
    const kvr_option *p = &longopts[i];
    if (strncmp(p->name, nextchar, namelen) != 0) continue;
    // A full match ends the search and overrides earlier prefix matches. Otherwise a unique prefix
    // is enough: with the table in main.cpp, "--ver" selects "version".
    if (namelen == strlen(p->name)) {
      pfound = p;
      indfound = i;
      exact = true;
      break;
    }
    if (pfound == nullptr) {
      pfound = p;
      indfound = i;
    } else {
      ambig = true;
    }
  }
  // The word is fetched before kvr_optind moves on, because the messages below still quote it.
  const char *word = argv[kvr_optind];
  bool two_dashes = word[1] == '-';

  if (pfound != nullptr && !exact && (pfound->has_arg & kFullNameOnly) != 0) {
    if (kvr_opterr) kvr_error("unrecognized kvr_option `%s'", word);
    consume_word();
    return 0;
  }
  if (ambig && !exact) {
    if (kvr_opterr) kvr_error("kvr_option `%s' is ambiguous", word);
    consume_word();
    return 0;
  }
  if (pfound == nullptr) {
    if (!long_only || two_dashes || strchr(optstring, *nextchar) == nullptr) {
      if (kvr_opterr) {
        if (two_dashes)
          kvr_error("unrecognized kvr_option `--%s'", nextchar);
        else
          kvr_error("unrecognized kvr_option `%c%s'", word[0], nextchar);
      }
      consume_word();
      return 0;
    }
    return -2;  // long-only mode: fall back to short options
  }

  kvr_optind++;
  int kind = pfound->has_arg & kArgKindMask;
  if (*nameend != '\0' && nameend[1] != '\0') {
    if (kind == 0) {
      if (kvr_opterr) {
        if (two_dashes)
          kvr_error("kvr_option `--%s' doesn't allow an argument", pfound->name);
        else
          kvr_error("kvr_option `%c%s' doesn't allow an argument", word[0], pfound->name);
      }
      nextchar += strlen(nextchar);
      return 0;
    }
    kvr_optarg = nameend + 1;
  } else if (kind == 1) {
    // kvr_optind already points behind the option here, so the following word is taken as the
    // argument unless the option accepts an attached one only.
    if (kvr_optind < argc && (pfound->has_arg & kAttachedOnly) == 0) {
      kvr_optarg = argv[kvr_optind++];
    } else {
      if (kvr_opterr)
        kvr_error("kvr_option `--%s%s' requires an argument", pfound->name,
                  (pfound->has_arg & kAttachedOnly) != 0 ? "=" : "");
      nextchar += strlen(nextchar);
      return optstring[0] == ':' ? ':' : 0;
    }
  }
  nextchar += strlen(nextchar);
  if (longind != nullptr) *longind = indfound;
  if (pfound->flag != nullptr) {
    *pfound->flag = pfound->val;
    return 0;
  }
  return pfound->val;
}

int short_option(int argc, char **argv, const char *optstring) {
  char c = *nextchar++;
  const char *temp = strchr(optstring, c);
  // The last letter of a word moves kvr_optind on at once, so the branches below that find
  // nextchar at its end see the following word there.
  if (*nextchar == '\0') kvr_optind++;
  if (temp == nullptr || c == ':') {
    if (kvr_opterr) kvr_error("illegal kvr_option -- %c", c);
    kvr_optopt = c;
    return 0;
  }
  if (temp[1] != ':') return c;
  // Two colons mark an optional argument, which is taken from the same word only; otherwise
  // kvr_optarg stays null and the following word is left alone.
  if (temp[2] == ':') {
    if (*nextchar != '\0') {
      kvr_optarg = nextchar;
      kvr_optind++;
    }
  } else if (*nextchar != '\0') {
    kvr_optarg = nextchar;
    kvr_optind++;
  } else if (kvr_optind == argc) {
    if (kvr_opterr) kvr_error("kvr_option requires an argument -- %c", c);
    kvr_optopt = c;
    c = optstring[0] == ':' ? ':' : 0;
  } else {
    kvr_optarg = argv[kvr_optind++];
  }
  // The rest of the word was the argument, not more letters, so the next call must start on a new
  // word.
  nextchar = nullptr;
  return c;
}

int getopt_internal(int argc, char **argv, const char *optstring, const kvr_option *longopts, int *longind,
                    bool long_only) {
  kvr_optarg = nullptr;
  if (longind != nullptr) *longind = -1;
  if (kvr_optind == 0) {
    kvr_optind = 1;
    first_nonopt = last_nonopt = 1;
    nextchar = nullptr;
    // The ordering is chosen only at the start of a scan, while the leading '-' or '+' is stepped
    // over on every call.
    ordering = optstring[0] == '-' ? RETURN_IN_ORDER : optstring[0] == '+' ? REQUIRE_ORDER : PERMUTE;
  }
  if (optstring[0] == '-' || optstring[0] == '+') optstring++;

  if (nextchar == nullptr || *nextchar == '\0') {
    // The caller can lower kvr_optind between calls, so the block bounds are pulled back to keep
    // them from lying beyond it.
    if (last_nonopt > kvr_optind) last_nonopt = kvr_optind;
    if (first_nonopt > kvr_optind) first_nonopt = kvr_optind;
    if (ordering == PERMUTE) {
      if (first_nonopt != last_nonopt && last_nonopt != kvr_optind)
        exchange(argv);
      else if (last_nonopt != kvr_optind)
        first_nonopt = kvr_optind;
      while (kvr_optind < argc && is_nonoption(argv, kvr_optind)) kvr_optind++;
      last_nonopt = kvr_optind;
    }
    if (kvr_optind != argc && strcmp(argv[kvr_optind], "--") == 0) {
      kvr_optind++;
      if (first_nonopt != last_nonopt && last_nonopt != kvr_optind)
        exchange(argv);
      else if (first_nonopt == last_nonopt)
        first_nonopt = kvr_optind;
      // Everything behind "--" joins the non-option block, and kvr_optind at argc makes the next
      // test end the scan.
      last_nonopt = argc;
      kvr_optind = argc;
    }
    if (kvr_optind >= argc) {
      // The caller finds the non-options from kvr_optind to the end of argv: after "prog a -p" has
      // become "prog -p a", it is 2.
      if (first_nonopt != last_nonopt) kvr_optind = first_nonopt;
      return -1;
    }
    if (is_nonoption(argv, kvr_optind)) {
      if (ordering == REQUIRE_ORDER) return -1;
      // In RETURN_IN_ORDER mode a non-option is handed out as the argument of an option with the
      // code 1.
      kvr_optarg = argv[kvr_optind++];
      return 1;
    }
    nextchar = argv[kvr_optind] + 1 + (longopts != nullptr && argv[kvr_optind][1] == '-' ? 1 : 0);
  }

  const char *word = argv[kvr_optind];
  if (longopts != nullptr &&
      (word[1] == '-' || (long_only && (word[2] != '\0' || strchr(optstring, word[1]) == nullptr)))) {
    int res = long_option(argc, argv, optstring, longopts, longind, long_only);
    // The result -2 comes only in long-only mode, which kvr_getopt_long does not use; long_option
    // has then consumed nothing, so short_option can read the same word.
    if (res != -2) return res;
  }
  return short_option(argc, argv, optstring);
}

}  // namespace

int kvr_getopt_long(int argc, char **argv, const char *options, const kvr_option *long_options,
                    int *long_index) {
  return getopt_internal(argc, argv, options, long_options, long_index, false);
}
