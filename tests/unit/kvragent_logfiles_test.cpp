// Tests of the single-file log reader on real files in a temporary
// directory: positions, line ends, encodings, truncation and replacement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavrel_agent/logfiles.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "temp_dir.h"

namespace {

using namespace std::string_literals;

class ProcessLog : public ::testing::Test {
 public:
  temp_dir folder;
  std::string dir = folder.path().string(), path;
  uint64_t lastlogsize = 0;
  // What the active-check process keeps of the file; used when `remember`.
  log_identity_t identity{};
  bool remember = false;
  // A check's own state, when a test reads in passes as a check does.
  log_state_t *state = nullptr;

  void SetUp() override { path = dir + "/log"; }
  // Binary modes keep CR, LF and NUL bytes exactly as given. Mode "wb" empties an existing file in
  // place rather than making a new one, which the copy-and-truncate case relies on.
  void write_file(const std::string &file, const std::string &bytes, bool append = false) {
    FILE *f = fopen(file.c_str(), append ? "ab" : "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  void write(const std::string &bytes, bool append = false) { write_file(path, bytes, append); }

  // One call: the value, or nullopt when there was no new line.
  std::optional<std::string> next(const char *encoding = "", unsigned char skip = 0, int expect = SUCCEED) {
    char *value = nullptr;
    EXPECT_EQ(process_log(path.c_str(), &lastlogsize, &value, encoding, skip, remember ? &identity : nullptr, state),
              expect);
    if (value == nullptr) return std::nullopt;
    std::string v = value;
    kvr_free(value);
    return v;
  }
  // Reads every new line, with the position after each.
  std::vector<std::pair<std::string, uint64_t>> drain(const char *encoding = "") {
    std::vector<std::pair<std::string, uint64_t>> lines;
    for (int i = 0; i < 100; i++) {
      auto v = next(encoding);
      if (!v) break;
      lines.emplace_back(*v, lastlogsize);
    }
    return lines;
  }
};

using Lines = std::vector<std::pair<std::string, uint64_t>>;

// Works for ASCII only: each byte becomes a code unit by adding a zero high byte.
std::string utf16le(const std::string &ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST_F(ProcessLog, LinesAndPositions) {
  struct Case {
    std::string bytes;
    const char *encoding;
    Lines lines;
  };
  // Positions count bytes of the file, not of the decoded text. In the UTF-16 case the mark takes
  // 2 bytes and the first line with its CR LF takes 6, giving 8.
  const Case cases[] = {
      {"x\ny\nz\n", "", {{"x", 2}, {"y", 4}, {"z", 6}}},
      {"a\r\nb\r\n", "", {{"a", 3}, {"b", 6}}},
      {"abc   \n\n\xc3\xa9t\xc3\xa9\n", "", {{"abc", 7}, {"", 8}, {"\xc3\xa9t\xc3\xa9", 14}}},
      {"first\nno end", "", {{"first", 6}, {"no end", 12}}},
      {"a\0\n\0b"s, "UTF-16LE", {{"a", 4}}},
      {"\xff\xfe" "a\0\r\0\n\0\xe9\0\n\0"s, "UTF-16", {{"a", 8}, {"\xc3\xa9", 12}}},
      {"\0a\0\r\0\n\0b\0\n"s, "UTF-16BE", {{"a", 6}, {"b", 10}}},
      {"a\0\0\0\n\0\0\0\xac\x20\0\0\r\0\0\0\n\0\0\0"s, "UTF-32LE", {{"a", 8}, {"\xe2\x82\xac", 20}}},
      {"ok\nab\xff" "cd\nnext\n", "UTF-8", {{"ok", 3}, {"ab", 9}, {"next", 14}}},
      {"caf\xe9\n", "NO-SUCH-ENCODING", {{"caf\xe9", 5}}},
      // A carriage return that fills the 65536-byte buffer and its line feed
      // behind it are one line end, not a line and an empty one.
      {std::string(65535, 'a') + "\r\nb\n", "", {{std::string(65535, 'a'), 65537}, {"b", 65539}}},
      {utf16le(std::string(32767, 'a') + "\r\nb\n"), "UTF-16LE",
       {{std::string(32767, 'a'), 65538}, {"b", 65542}}},
  };
  for (const auto &c : cases) {
    write(c.bytes);
    // The path is reused, so a position left from the previous case could fall inside or past the
    // new content.
    lastlogsize = 0;
    EXPECT_EQ(drain(c.encoding), c.lines) << c.encoding;
  }
}

TEST_F(ProcessLog, TextAppendedToAnUnfinishedLineArrivesSeparately) {
  write("part");
  EXPECT_EQ(drain(), (Lines{{"part", 4}}));
  write(" two\n", true);
  EXPECT_EQ(drain(), (Lines{{" two", 9}}));
}

// Linux shows an append a page at a time: a line that one write appends
// across the end of a page can be seen cut there for a moment. Such a cut,
// at a multiple of 4096 bytes in a file changed just now, waits for the rest;
// in a file that has not changed for a while, the line is taken as it stands.
TEST_F(ProcessLog, ALineCutWhereAPageEndsWaitsForTheRestOfItsWrite) {
  // A first line of 4092 bytes; the last line ends where the page does.
  const std::string first = std::string(4091, 'a') + "\n";
  const Lines only_first{{first.substr(0, 4091), 4092}};
  write(first + "half");
  EXPECT_EQ(drain(), only_first);
  write(" and rest\n", true);
  EXPECT_EQ(drain(), (Lines{{"half and rest", 4106}}));

  write(first + "half");
  struct timespec past[2] = {{time(nullptr) - 10, 0}, {time(nullptr) - 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  lastlogsize = 0;
  auto lines = drain();
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(), (std::pair<std::string, uint64_t>{"half", 4096}));
}

TEST_F(ProcessLog, LongLineComesInPieces) {
  // The first piece is 65536 bytes, leaving 70000 - 65536 = 4464; the line feed then brings the
  // position to 70001.
  write(std::string(70000, 'a') + "\nz\n");
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 65536u);
  EXPECT_EQ(lastlogsize, 65536u);
  auto second = next();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::string(4464, 'a'));
  EXPECT_EQ(lastlogsize, 70001u);
  EXPECT_EQ(next(), "z");
}

TEST_F(ProcessLog, TruncatedFileIsReadFromItsStart) {
  write("one\ntwo\nthree\n");
  EXPECT_EQ(drain().size(), 3u);
  truncate(path.c_str(), 0);
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(lastlogsize, 0u);
  write("new\n", true);
  EXPECT_EQ(drain(), (Lines{{"new", 4}}));
}

TEST_F(ProcessLog, FileReplacedByShorterOneIsReadFromItsStart) {
  write("one\ntwo\nthree\n");
  // These three lines take 4 + 4 + 6 = 14 bytes. The replacement has 4, so its size alone shows
  // that the old position no longer fits.
  EXPECT_EQ(drain().size(), 3u);
  std::string other = dir + "/other";
  write_file(other, "a\nb\n");
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(drain(), (Lines{{"a", 2}, {"b", 4}}));
}

// While the process lives, a file that another one took the place of is
// read from its start, even when it already grew past the old position;
// the file that was simply appended to goes on where it was.
TEST_F(ProcessLog, ReplacedFileIsRecognisedWhileTheProcessRemembersIt) {
  struct Case {
    const char *name;
    void (*change)(ProcessLog *t);
    Lines lines;
  };
  // Both replacements are 24 bytes long, beyond the old position of 14, so size cannot give them
  // away and the identity has to. The appended case ends at 14 + 5 = 19.
  const Case cases[] = {
      {"appended",
       [](ProcessLog *t) { t->write("four\n", true); },
       {{"four", 19}}},
      {"renamed away and re-created longer",
       [](ProcessLog *t) {
         ASSERT_EQ(rename(t->path.c_str(), (t->dir + "/log.1").c_str()), 0);
         t->write("new-1\nnew-2\nnew-3\nnew-4\n");
       },
       {{"new-1", 6}, {"new-2", 12}, {"new-3", 18}, {"new-4", 24}}},
      {"copied away, truncated and written past the old position",
       [](ProcessLog *t) { t->write("other-1\nother-2\nother-3\n"); },
       {{"other-1", 8}, {"other-2", 16}, {"other-3", 24}}},
  };
  for (const auto &c : cases) {
    remember = true;
    // Cleared together with the position, since it would otherwise describe the file of the
    // previous case.
    identity = {};
    lastlogsize = 0;
    write("one\ntwo\nthree\n");
    EXPECT_EQ(drain().size(), 3u) << c.name;
    c.change(this);
    EXPECT_EQ(drain(), c.lines) << c.name;
  }
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

// A check with a state of its own holds its file between passes and goes on
// in it within a pass, without looking at the name: a file renamed away and
// re-created meanwhile is read to its end, and the next pass starts the new
// file from its start.
TEST_F(ProcessLog, APassGoesOnInTheFileItHolds) {
  log_state_t own;
  state = &own;
  remember = true;
  size_t before = open_descriptors();
  write("one\ntwo\nthree\n");
  log_state_begin_pass(state);
  EXPECT_EQ(next(), "one");
  ASSERT_EQ(rename(path.c_str(), (dir + "/log.1").c_str()), 0);
  write("new\n");
  EXPECT_EQ(drain(), (Lines{{"two", 8}, {"three", 14}}));
  EXPECT_EQ(open_descriptors(), before + 1);
  log_state_begin_pass(state);
  EXPECT_EQ(drain(), (Lines{{"new", 4}}));
  EXPECT_EQ(open_descriptors(), before + 1);
  log_state_close(state);
  EXPECT_EQ(open_descriptors(), before);
}

// Past the process's bound of kept files a check still reads its file, but
// holds it for one pass only; the bound is said once.
TEST_F(ProcessLog, FilesPastTheBoundAreHeldForOnePass) {
  constexpr int extra = 5;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < static_cast<rlim_t>(LOG_FILES_KEPT_MAX) + 64) GTEST_SKIP() << "descriptor limit too low";
  size_t before = open_descriptors();
  std::vector<std::unique_ptr<log_state_t>> states;
  testing::internal::CaptureStderr();
  for (int i = 0; i < LOG_FILES_KEPT_MAX + extra; i++) {
    path = dir + "/log" + std::to_string(i);
    write("line " + std::to_string(i) + "\n");
    states.push_back(std::make_unique<log_state_t>());
    state = states.back().get();
    lastlogsize = 0;
    log_state_begin_pass(state);
    ASSERT_EQ(next(), "line " + std::to_string(i));
  }
  std::string logged = testing::internal::GetCapturedStderr();
  const std::string warning = "cannot keep more than 1000 log files open";
  size_t at = logged.find(warning);
  EXPECT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find(warning, at + 1), std::string::npos);
  for (auto &s : states) log_state_begin_pass(s.get());
  EXPECT_LE(open_descriptors(), before + LOG_FILES_KEPT_MAX);
  EXPECT_GE(open_descriptors(), before + LOG_FILES_KEPT_MAX - 1);
  states.clear();
  state = nullptr;
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ProcessLog, SkipOldData) {
  write(std::string(999, 'o') + "\n");
  // Skipping returns no line but moves the position to the file's size, 999 + 1 = 1000. The next
  // call, without skip, must continue from there.
  EXPECT_EQ(next("", 1), std::nullopt);
  EXPECT_EQ(lastlogsize, 1000u);
  EXPECT_EQ(next(), std::nullopt);
  write("fresh\n", true);
  EXPECT_EQ(drain(), (Lines{{"fresh", 1006}}));
}

TEST_F(ProcessLog, FailuresAreReportedAndKeepThePosition) {
  testing::internal::CaptureStderr();
  // A nonzero start makes an unwanted reset of the position visible.
  lastlogsize = 7;
  EXPECT_EQ(next("", 0, FAIL), std::nullopt);
  EXPECT_EQ(lastlogsize, 7u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot stat '" + path + "': "), std::string::npos) << err;

  std::string saved = path;
  // A directory can be examined and opened for reading, so the failure comes only at the read
  // itself.
  path = dir;
  lastlogsize = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(next("", 0, FAIL), std::nullopt);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot read from '" + dir + "': "), std::string::npos) << err;
  path = saved;

  // Root ignores permission bits, so the open would succeed and this part would have nothing to
  // test.
  if (geteuid() != 0) {
    write("secret\n");
    chmod(path.c_str(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(next("", 0, FAIL), std::nullopt);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open '" + path + "': "), std::string::npos) << err;
  }
}

}  // namespace
