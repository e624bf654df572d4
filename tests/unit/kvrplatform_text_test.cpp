// The platform's text layer: scanners and number parsers on literal strings,
// whole-file reads on files of a private folder, and the kept descriptors of
// kernel files on this host's /proc.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "kvrplatform/text.h"

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w = kvr_next_word(&text); !w.empty(); w = kvr_next_word(&text)) out.emplace_back(w);
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) out.emplace_back(kvr_next_line(&text));
  return out;
}

using strings = std::vector<std::string>;

TEST(TextScan, WordsAndLines) {
  const std::pair<const char *, strings> word_rows[] = {
      {"", {}},
      {" \t\n", {}},
      {"cpu0 1\t2  3\n", {"cpu0", "1", "2", "3"}},
      {"\tlead trail ", {"lead", "trail"}},
  };
  for (const auto &[text, want] : word_rows) EXPECT_EQ(words(text), want) << text;
  const std::pair<const char *, strings> line_rows[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},  // an empty line is a line; no end at the end is no extra line
  };
  for (const auto &[text, want] : line_rows) EXPECT_EQ(lines(text), want) << text;
  EXPECT_EQ(kvr_trim(" \t42\n"), "42");
  EXPECT_EQ(kvr_trim(" \n"), "");
}

TEST(TextScan, Numbers) {
  struct row {
    const char *text;
    bool ok;
    uint64_t value;
  };
  const row decimal[] = {{"42", true, 42}, {"", false, 0}, {"-1", false, 0}, {" 7", false, 0},
                         {"12a", false, 0}, {"18446744073709551616", false, 0}};
  for (const row &r : decimal) {
    uint64_t v = 0;
    EXPECT_EQ(kvr_parse_number(r.text, &v), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(v, r.value) << r.text;
    }
  }
  const row hex[] = {{"0A", true, 10}, {"1F90", true, 8080}, {"ffff", true, 65535}, {"10000", false, 0}, {"0x1", false, 0}};
  for (const row &r : hex) {
    unsigned short v = 0;
    EXPECT_EQ(kvr_parse_hex(r.text, &v), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(v, r.value) << r.text;
    }
  }
}

// The one-pass scanner of numbers agrees with parsing the split word, at
// the limits of 64 bits too, and leaves the text after the word.
TEST(TextScan, NextNumberAgreesWithTheWordsParse) {
  const char *rows[] = {
      "42 rest",
      "\t 7\n",
      "",
      " \t",
      "12a 3",
      "a1",
      "-1",
      "+1",
      "0",
      "007",
      "1234567890123456789",
      "18446744073709551615",
      "18446744073709551616",
      "99999999999999999999",
      "000000000000000000000000042",
      "100000000000000000000",
      "1844674407370955161x",
  };
  // Runs of every length up to past 64 bits, ended by every kind of byte,
  // with more words behind them.
  std::vector<std::string> texts(std::begin(rows), std::end(rows));
  const std::string digits = "98765432109876543210987";
  for (size_t n = 1; n <= digits.size(); n++)
    for (const char *after : {"", " 1 2 3 4 5 6 7 8", "\t55555555 6", "x 123456789", "/0000000", ":9999999", "\xff 1"})
      texts.push_back(digits.substr(0, n) + after);
  for (const std::string &t : texts) {
    const char *text = t.c_str();
    std::string_view scanned = t, split = t;
    for (bool more = true; more;) {
      uint64_t got = 0, want = 0;
      int r = kvr_next_number(&scanned, &got);
      std::string_view word = kvr_next_word(&split);
      more = !word.empty();
      EXPECT_EQ(r, !more ? 0 : kvr_parse_number(word, &want) ? 1 : -1) << text;
      if (r == 1) {
        EXPECT_EQ(got, want) << text;
      }
      EXPECT_EQ(scanned, split) << text;
    }
  }
}

TEST(TextRead, WholeAndBoundedFiles) {
  fixture_tree tree("platform_proc");
  // Longer than the reader's first buffer, so that it must grow.
  std::string big;
  for (int i = 0; big.size() < 70000; i++) big += "line " + std::to_string(i) + "\n";
  tree.write("proc/big", big);

  kvr_text_buf buf;
  ASSERT_TRUE(kvr_text_read("/proc/big", &buf));
  EXPECT_EQ(buf.text(), big);
  ASSERT_TRUE(kvr_text_read_kept("/proc/big", &buf));
  EXPECT_EQ(buf.text(), big);

  kvr_text_buf small(32768);
  EXPECT_FALSE(kvr_text_read("/proc/big", &small));
  EXPECT_EQ(errno, EFBIG);

  char cut[8];
  EXPECT_EQ(kvr_text_read("/proc/big", cut, sizeof(cut)), 7);
  EXPECT_STREQ(cut, "line 0\n");

  EXPECT_FALSE(kvr_text_read("/proc/missing", &buf));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kvr_text_read("/proc/missing", cut, sizeof(cut)), -1);
}

// The descriptors this process holds open on root + path.
std::vector<int> open_on(const std::string &path) {
  std::vector<int> fds;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) fds.push_back(std::stoi(entry.path().filename()));
  }
  return fds;
}

// The first word of each line: the names of /proc/vmstat, which stay while
// the figures move.
strings keys(std::string_view text) {
  strings out;
  while (!text.empty()) {
    std::string_view line = kvr_next_line(&text);
    out.emplace_back(kvr_next_word(&line));
  }
  return out;
}

TEST(TextReadKept, HostFileIsKeptOpenAndReadWholeFromItsStart) {
  kvr_platform_set_root(nullptr);
  kvr_text_buf fresh, kept;
  ASSERT_TRUE(kvr_text_read("/proc/vmstat", &fresh));
  // /proc/vmstat comes a page at a time: every re-read must start anew and
  // go on from where its previous part ended.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(kvr_text_read_kept("/proc/vmstat", &kept));
    EXPECT_EQ(keys(kept.text()), keys(fresh.text()));
  }
  std::vector<int> fds = open_on("/proc/vmstat");
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);

  // A child reopens what it inherited and leaves the parent's copy usable.
  pid_t child = fork();
  if (child == 0) _exit(kvr_text_read_kept("/proc/vmstat", &kept) && keys(kept.text()) == keys(fresh.text()) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(kvr_text_read_kept("/proc/vmstat", &kept));
  EXPECT_EQ(keys(kept.text()), keys(fresh.text()));
}

TEST(TextReadKept, AnotherRootIsReadFromItsOwnFiles) {
  kvr_platform_set_root(nullptr);
  kvr_text_buf buf;
  ASSERT_TRUE(kvr_text_read_kept("/proc/vmstat", &buf));
  std::string host(buf.text());
  {
    fixture_tree tree("platform_proc");
    tree.write("proc/vmstat", "pswpin 1\n");
    ASSERT_TRUE(kvr_text_read_kept("/proc/vmstat", &buf));
    EXPECT_EQ(buf.text(), "pswpin 1\n");
    // A fixture file replaced under its name is read anew: only the
    // kernel's files are kept open.
    std::string path = tree.dir() + "/proc/vmstat";
    std::ofstream(path + ".new") << "pswpin 2\n";
    std::filesystem::rename(path + ".new", path);
    ASSERT_TRUE(kvr_text_read_kept("/proc/vmstat", &buf));
    EXPECT_EQ(buf.text(), "pswpin 2\n");
  }
  ASSERT_TRUE(kvr_text_read_kept("/proc/vmstat", &buf));
  EXPECT_EQ(keys(buf.text()), keys(host));
}

}  // namespace
