// Tests of the rotated-log reader on real files in a temporary directory:
// the choice of file by modification time, the errors, encodings, line limits
// over the set, and rename and copy-and-truncate rotations followed through
// the identity of the file last read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavrel_agent/logrt.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/regexp.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Lines = std::vector<std::string>;

class ProcessLogrt : public ::testing::Test {
 protected:
  std::optional<temp_dir> folder;
  std::string dir;
  uint64_t lastlogsize = 0;
  int mtime = 0;
  log_identity_t identity{};
  log_identity_t *id = &identity;
  // A check's own state, when a test reads in passes as a check does.
  log_state_t *state = nullptr;

  // A fresh folder per call, as a script that starts over needs one.
  void SetUp() override {
    folder.emplace();
    dir = folder->path().string() + "/";
  }
  void TearDown() override { folder.reset(); }
  std::string path(const std::string &name) const { return dir + name; }
  void write(const std::string &name, const std::string &bytes, bool append = false) const {
    std::ofstream(path(name), append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary)
        << bytes;
  }
  void set_mtime(const std::string &name, time_t sec, long nsec = 0) const {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0) << name;
  }

  // One call on the set `pattern` of the directory: the line, or nullopt.
  std::optional<std::string> next(const std::string &pattern, const char *encoding = "", unsigned char skip = 0,
                                  int expect = SUCCEED) {
    char *value = nullptr;
    EXPECT_EQ(process_logrt((dir + pattern).c_str(), &lastlogsize, &mtime, &value, encoding, skip, id, state),
              expect);
    if (value == nullptr) return std::nullopt;
    std::string v = value;
    kvr_free(value);
    return v;
  }
  Lines drain(const std::string &pattern, const char *encoding = "", size_t limit = 100000) {
    Lines lines;
    while (lines.size() < limit) {
      auto v = next(pattern, encoding);
      if (!v) break;
      lines.push_back(*v);
    }
    return lines;
  }
};

// The choice of file by modification time, from the position the server
// handed back; each case runs without an identity (as after a restart) and
// with one, which must not change these outcomes.
TEST_F(ProcessLogrt, ChoosesTheFileBySavedMtime) {
  struct File {
    const char *name;
    std::string bytes;
    time_t mtime;
    long ns = 0;
  };
  struct Case {
    const char *what;
    const char *pattern;
    std::vector<File> files;
    uint64_t lastlogsize;
    int mtime;
    unsigned char skip;
    Lines lines;
    uint64_t end_lastlogsize;
    int end_mtime;
    bool only_with_identity = false;
  };
  const std::string l50 = std::string(49, 'o') + "\n";
  const Case cases[] = {
      {"continues the renamed file, then the newer one from 0", "x\\.log",
       {{"x.log.1", l50 + "rest\n", 100}, {"x.log", "new\n", 200}}, 50, 100, 0, {"rest", "new"}, 4, 200},
      {"a fresh check reads the oldest first", "x\\.log",
       {{"x.log", "c\n", 300}, {"x.log.1", "b\n", 200}, {"x.log.2", "a\n", 100}}, 0, 0, 0, {"a", "b", "c"}, 2, 300},
      {"skip starts at the end of the newest file", "x\\.log",
       {{"x.log.1", "old\n", 100}, {"x.log", "older\n", 200}}, 0, 0, 1, {}, 6, 200},
      {"all files older than the saved mtime: the newest, at the position", "x\\.log",
       {{"x.log.1", "a\n", 100}, {"x.log", "ab\ncd\n", 200}}, 3, 500, 0, {"cd"}, 6, 200},
      {"all files older and the newest is shorter: from its start", "x\\.log",
       {{"x.log.1", "a\n", 100}, {"x.log", "ab\n", 200}}, 30, 500, 0, {"ab"}, 3, 200},
      {"of two files of one time the smaller name is read, the other not", "x\\.log",
       {{"x.log.b", "b\n", 100}, {"x.log.a", "a\n", 100}, {"x.log", "n\n", 200}}, 0, 100, 0, {"a", "n"}, 2, 200},
      {"a fresh check reads every file of one second, in the order of their nanoseconds", "\\.log",
       {{"b.log", "b\n", 100, 900}, {"a.log", "a\n", 100, 500}}, 0, 0, 0, {"a", "b"}, 2, 100, true},
      {"the pattern is searched anywhere in the name", "log",
       {{"catalog.txt", "cat\n", 100}, {"other", "no\n", 200}}, 0, 0, 0, {"cat"}, 4, 100},
  };
  for (const auto &c : cases) {
    for (log_identity_t *with : {static_cast<log_identity_t *>(nullptr), &identity}) {
      if (with == nullptr && c.only_with_identity) continue;
      SCOPED_TRACE(std::string(c.what) + (with ? " (identity)" : ""));
      for (const auto &f : c.files) {
        write(f.name, f.bytes);
        set_mtime(f.name, f.mtime, f.ns);
      }
      lastlogsize = c.lastlogsize;
      mtime = c.mtime;
      identity = log_identity_t{};
      id = with;
      Lines lines;
      if (auto v = next(c.pattern, "", c.skip)) lines.push_back(*v);
      auto rest = drain(c.pattern);
      lines.insert(lines.end(), rest.begin(), rest.end());
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(lastlogsize, c.end_lastlogsize);
      EXPECT_EQ(mtime, c.end_mtime);
      for (const auto &f : c.files) fs::remove(path(f.name));
    }
  }
}

TEST_F(ProcessLogrt, SkipsSubdirectoriesAndOtherNames) {
  fs::create_directory(path("app.log.d"));
  write("app.log.d/inner", "inside\n");
  write("app.txt", "other\n");
  write("app.log", "mine\n");
  EXPECT_EQ(drain("app\\.log"), Lines{"mine"});
}

// A quiet directory lets the reader go on in its newest file without a
// listing; a file that appears beside it, with no rename, is still found.
TEST_F(ProcessLogrt, NewFileBesideAnUnchangedOneIsRead) {
  write("app.1.log", "a\n");
  struct timespec past[2] = {{time(nullptr) - 1000, 0}, {time(nullptr) - 1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), past, 0), 0);
  EXPECT_EQ(drain("\\.log$"), Lines{"a"});
  write("app.1.log", "b\n", true);
  EXPECT_EQ(drain("\\.log$"), Lines{"b"});
  // Older than the new file, not only by a tick of the clock.
  set_mtime("app.1.log", time(nullptr) - 10);
  write("app.2.log", "c\n");
  EXPECT_EQ(drain("\\.log$"), Lines{"c"});
}

TEST_F(ProcessLogrt, ThousandFilesAreReadInTimeOrder) {
  Lines written;
  for (int i = 0; i < 1000; i++) {
    // Names that sort against the time order, so that only the times decide.
    std::string name = "f" + std::to_string(1000 - i) + ".log";
    write(name, "line " + std::to_string(i) + "\n");
    set_mtime(name, 1000000 + i);
    written.push_back("line " + std::to_string(i));
  }
  write("f.txt", "not me\n");
  EXPECT_EQ(drain("\\.log$"), written);
}

TEST_F(ProcessLogrt, FailuresAreWarnedAbout) {
  write("a.log", "a\n");
  struct Case {
    std::string filename;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"no-slash", {"filename 'no-slash' does not contain a valid directory and/or format"}},
      {dir, {"filename '" + dir + "' does not contain a valid directory and/or format"}},
      {dir + "missing/a", {"cannot find directory '" + dir + "missing/' on the file system",
                           "filename '" + dir + "missing/a' does not contain a valid directory and/or format"}},
      {dir + "a.log/a", {"cannot proceed: directory '" + dir + "a.log/' is a file"}},
      {dir + "(", {"there are no files matching '(' in '" + dir + "'"}},
      {dir + "\\.txt", {"there are no files matching '\\.txt' in '" + dir + "'"}},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    char *value = nullptr;
    lastlogsize = 1;
    EXPECT_EQ(process_logrt(c.filename.c_str(), &lastlogsize, &mtime, &value, "", 0, id), FAIL) << c.filename;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(lastlogsize, 1u);
    for (const auto &w : c.warnings) EXPECT_NE(err.find(w), std::string::npos) << err;
  }
  if (geteuid() != 0) {
    chmod(path("a.log").c_str(), 0);
    testing::internal::CaptureStderr();
    next("a\\.log", "", 0, FAIL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open '" + path("a.log") + "': "), std::string::npos) << err;
  }
}

TEST_F(ProcessLogrt, WideEncodingAcrossTheSet) {
  write("w.log.1", "a\0\n\0b"s);  // a trailing half character is not read
  set_mtime("w.log.1", 100);
  write("w.log", "\xe9\0\r\0\n\0"s);
  set_mtime("w.log", 200);
  EXPECT_EQ(drain("w\\.log", "UTF-16LE"), (Lines{"a", "\xc3\xa9"}));
  EXPECT_EQ(lastlogsize, 6u);
}

// A pass of a log check: at most `maxlines` matching lines sent, four times
// as many read, the position carried from pass to pass across the files.
TEST_F(ProcessLogrt, LineLimitsAndGlobalRegexpsSpanTheSet) {
  write("s.log.1", "err 1\nok 2\nerr 3\n");
  set_mtime("s.log.1", 100);
  write("s.log", "ok 4\nerr 5\nerr 6\n");
  set_mtime("s.log", 200);
  KVR_REGEXP *regexps = nullptr;
  int regexps_alloc = 0, regexps_num = 0;
  add_regexp_ex(&regexps, &regexps_alloc, &regexps_num, "errors", "err", REGEXP_TYPE_CONTAINS, ',',
                KVR_CASE_SENSITIVE);
  std::vector<Lines> passes;
  for (int pass = 0; pass < 4; pass++) {
    Lines sent;
    for (int read = 0; read < 8 && sent.size() < 2; read++) {
      auto v = next("s\\.log");
      if (!v) break;
      if (regexp_match_ex(regexps, regexps_num, v->c_str(), "@errors", KVR_CASE_SENSITIVE) == SUCCEED)
        sent.push_back(*v);
    }
    passes.push_back(sent);
  }
  EXPECT_EQ(passes, (std::vector<Lines>{{"err 1", "err 3"}, {"err 5", "err 6"}, {}, {}}));
  clean_regexps_ex(regexps, &regexps_num);
  free(regexps);
}

// A log set rotated under the reader by a script of steps:
//   w<n> the application appends n numbered lines to x.log
//   r    the check reads every new line
//   R    rename rotation: x.log.k -> x.log.k+1, x.log -> x.log.1, new x.log
//   C    copy-and-truncate: x.log.k -> x.log.k+1, x.log copied to x.log.1, x.log emptied
//   K    x.log is emptied in place, with no rotation
//   c    a copy-and-truncate begins: x.log.k -> x.log.k+1, and x.log.1 holds
//        the first half of x.log, cut inside a line (`e`: nothing yet); the
//        copying has read x.log as it is now
//   f    the copy holds all that the copying read
//   t    x.log is truncated: lines written since the copying read it are
//        lost to the set (a check may have read them before)
//   T    every file gets the same modification time, to the nanosecond, in
//        the next second
//   P    the check puts its position back by one line (the buffer refused it);
//        with a state, in a pass of its own
//   Z    the oldest rotated file is compressed away (the pattern leaves it out)
//   X    the process restarts: the identity is forgotten
//   b    a check with a state of its own begins a pass (the other steps
//        that read go on in the pass)
//   n    the check reads one line
// With `settle`, the directory's time is put seconds into the past after
// every step, as if each step had happened long before the next: the reader
// may then go on in its newest file without listing the directory.
class Rotation : public ProcessLogrt {
 protected:
  static constexpr const char *kPattern = "^x\\.log(\\.[0-9]+)?$";
  int next_line = 0;
  int generations = 0;
  Lines written, read;
  // The lines each file holds, and those that were in a file compressed away.
  std::map<std::string, Lines> content;
  std::set<std::string> compressed;
  // What the copying of a copy-and-truncate read, and the lines written
  // between that and the truncation.
  std::string copied;
  std::set<std::string> lost;
  bool settle = false;

  static std::string numbered(int n) {
    char text[32];
    snprintf(text, sizeof(text), "line %06d", n);
    return text;
  }
  static std::string rotated(int k) { return "x.log." + std::to_string(k); }
  void shift() {
    for (int k = generations; k >= 1; k--) {
      fs::rename(path(rotated(k)), path(rotated(k + 1)));
      content[rotated(k + 1)] = content[rotated(k)];
    }
    generations++;
    content[rotated(1)] = content["x.log"];
    content["x.log"].clear();
  }
  void step(const std::string &s) {
    switch (s[0]) {
      case 'w':
        for (int i = std::stoi(s.substr(1)); i > 0; i--) {
          written.push_back(numbered(next_line++));
          content["x.log"].push_back(written.back());
          write("x.log", written.back() + "\n", true);
        }
        break;
      case 'r': {
        if (state != nullptr) log_state_begin_pass(state);
        auto lines = drain(kPattern);
        read.insert(read.end(), lines.begin(), lines.end());
        break;
      }
      case 'b':
        log_state_begin_pass(state);
        break;
      case 'n':
        if (auto line = next(kPattern)) read.push_back(*line);
        break;
      case 'R':
        shift();
        fs::rename(path("x.log"), path("x.log.1"));
        write("x.log", "");
        break;
      case 'C':
        shift();
        fs::copy_file(path("x.log"), path("x.log.1"));
        fs::resize_file(path("x.log"), 0);
        break;
      case 'K':
        fs::resize_file(path("x.log"), 0);
        content["x.log"].clear();
        break;
      case 'c':
      case 'e': {
        std::ifstream in(path("x.log"), std::ios::binary);
        copied.assign(std::istreambuf_iterator<char>(in), {});
        shift();
        write(rotated(1), s[0] == 'c' ? copied.substr(0, copied.size() / 2 | 1) : "");
        break;
      }
      case 'f':
        write(rotated(1), copied);
        break;
      case 't':
        for (const auto &line : content["x.log"])
          if (copied.find(line + "\n") == std::string::npos) lost.insert(line);
        fs::resize_file(path("x.log"), 0);
        content["x.log"].clear();
        break;
      case 'T':
        for (const auto &e : fs::directory_iterator(dir)) set_mtime(e.path().filename(), time(nullptr) + 1);
        break;
      case 'P':
        // Read one line, then forget it as a refusing buffer does: position,
        // mtime and identity go back together.
        {
          auto saved = std::make_tuple(lastlogsize, mtime, identity);
          if (state != nullptr) log_state_begin_pass(state);
          auto line = next(kPattern);
          ASSERT_TRUE(line);
          std::tie(lastlogsize, mtime, identity) = saved;
        }
        break;
      case 'Z':
        compressed.insert(content[rotated(generations)].begin(), content[rotated(generations)].end());
        fs::rename(path(rotated(generations)), path(rotated(generations) + ".gz"));
        generations--;
        break;
      case 'X':
        identity = log_identity_t{};
        break;
    }
  }
  void run(const std::string &script) {
    TearDown();
    SetUp();
    next_line = generations = 0;
    written.clear();
    read.clear();
    content.clear();
    compressed.clear();
    copied.clear();
    lost.clear();
    lastlogsize = 0;
    mtime = 0;
    identity = log_identity_t{};
    write("x.log", "");
    std::istringstream steps(script);
    time_t past = time(nullptr) - 1000;
    for (std::string s; steps >> s;) {
      step(s);
      if (settle) {
        struct timespec times[2] = {{past, 0}, {past, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
        past++;
      }
    }
  }
};

TEST_F(Rotation, EveryLineOnceInOrder) {
  const char *scripts[] = {
      "w3 r R w2 r",
      "w3 r w2 R w2 r",
      "w3 r w2 R w2 T r",
      "w3 r w1 R w1 R w1 R w1 r",
      "w3 r w1 R w1 R w1 R w1 T r",
      "w3 r w2 C w2 r",
      "w3 r w2 C w9 r",
      "w3 r w2 C w9 T r",
      "w3 r w1 C w1 C w1 C w1 r",
      "w3 r w1 C w1 C w1 C w1 T r",
      "w3 r C r w2 C w2 r",
      "w3 r C r w2 C w2 T r",
      "w3 r w2 P r R w1 P C w1 r",
      "r w3 R r w3 C r w3 R C R r",
      "w3 r X w2 r",
      "w3 r K w2 r",
      "w3 r K w5 r",
  };
  for (bool settled : {false, true}) {
    for (const char *script : scripts) {
      SCOPED_TRACE(std::string(script) + (settled ? " (settled)" : ""));
      settle = settled;
      run(script);
      EXPECT_EQ(read, written);
    }
  }
}

// A check that keeps its state reads each step's lines in one pass: the file
// stays open between passes, and a rotation within a pass is seen at the
// next one, after the file rotated away has been read to its end.
TEST_F(Rotation, ACheckReadingInPassesGetsEveryLineOnceInOrder) {
  const char *scripts[] = {
      "w3 r R w2 r",
      "w3 r w2 C w9 T r",
      "w3 r w1 R w1 C w1 R w1 r",
      "w3 r w2 P r R w1 P C w1 r",
      "w3 r X w2 r",
      "w3 r K w5 r",
      "w5 b n n R w2 n n n n r",
      "w5 b n n w2 R w2 n n n n n r",
      "w5 b n n C w2 n n n r",
      "w5 b n w3 C w2 n r",
      "w3 r w2 R w2 b n R w2 n n n r",
  };
  for (bool settled : {false, true}) {
    for (const char *script : scripts) {
      SCOPED_TRACE(std::string(script) + (settled ? " (settled)" : ""));
      log_state_t own;
      state = &own;
      settle = settled;
      run(script);
      state = nullptr;
      EXPECT_EQ(read, written);
    }
  }
}

// A check that reads while a copy-and-truncate is under way reads no line
// twice and none cut where the copying has got to: neither the copy while it
// is being made, nor, once the original is truncated, a copy shorter than
// the position. Lines written between the copying and the truncation are
// lost to the set unless the check read them before.
TEST_F(Rotation, ACopyBeingMadeIsNeitherReadTwiceNorCut) {
  const char *scripts[] = {
      "w3 r w2 c r f r t w2 r",
      "w3 r w2 c r w2 f r w1 r t w2 r",
      "w3 r c f w2 r t w1 r",
      "w3 r w1 C w2 c r f r t w1 r",
      "w3 r e w2 r f r t w2 r",
      "w5 b n n c n n f n t w2 n n n n r",
  };
  for (bool with_state : {false, true}) {
    for (bool settled : {false, true}) {
      for (const char *script : scripts) {
        // Passes (b) need a state of the check's own.
        if (!with_state && strchr(script, 'b') != nullptr) continue;
        SCOPED_TRACE(std::string(script) + (with_state ? " (state)" : "") + (settled ? " (settled)" : ""));
        log_state_t own;
        state = with_state ? &own : nullptr;
        settle = settled;
        run(script);
        state = nullptr;
        Lines expected;
        for (const auto &line : written)
          if (!lost.count(line) || std::find(read.begin(), read.end(), line) != read.end()) expected.push_back(line);
        EXPECT_EQ(read, expected);
      }
    }
  }
}

// Lines lost with a file compressed before it was read are the only ones
// missing; the rest arrive once, in order, from the start of each newer file.
TEST_F(Rotation, OnlyTheLinesOfACompressedFileAreMissing) {
  const char *scripts[] = {
      "w3 r w2 R w2 R w2 Z r",
      "w3 r w2 R w2 R w2 Z T r",
      "w3 r w2 C w2 C w2 Z r",
      "w3 r w2 C w2 C w2 Z T r",
  };
  for (const char *script : scripts) {
    SCOPED_TRACE(script);
    run(script);
    Lines expected;
    for (const auto &line : written)
      if (!compressed.count(line) || std::find(read.begin(), read.end(), line) != read.end())
        expected.push_back(line);
    EXPECT_EQ(read, expected);
    EXPECT_FALSE(compressed.empty());
  }
}

// A file removed by a rotation after the directory was listed is passed
// over; it does not make the check fail.
TEST_F(ProcessLogrt, FileRemovedAfterListingIsPassedOver) {
  write("x.log", "live\n");
  std::atomic<bool> stop{false};
  std::thread remover([&] {
    for (int i = 0; i < 200000 && !stop; i++) {
      write("x.log.new", "");
      fs::remove(path("x.log.new"));
    }
  });
  int failures = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < deadline; i++) {
    char *value = nullptr;
    testing::internal::CaptureStderr();
    if (process_logrt((dir + "x\\.log").c_str(), &lastlogsize, &mtime, &value, "", 0, id) != SUCCEED) failures++;
    testing::internal::GetCapturedStderr();
    kvr_free(value);
  }
  stop = true;
  remover.join();
  EXPECT_EQ(failures, 0);
}

// A listing taken while a file is being renamed may miss it: the name that
// the directory gave is gone when it is examined, and the new name was
// passed over. The check then reads nothing until a listing finds the file
// again, instead of reading the other files from their start.
TEST_F(ProcessLogrt, AFileMissedByAListingWhileItIsRenamedIsNotTakenForGone) {
  write("x.log.0", "old\n");
  set_mtime("x.log.0", time(nullptr) - 20);
  write("x.log", "a\nb\n");
  set_mtime("x.log", time(nullptr) - 10);
  EXPECT_EQ(drain("x\\.log"), (Lines{"old", "a", "b"}));
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    for (int i = 0; i < 200000 && !stop; i++) {
      fs::rename(path("x.log"), path("x.log.r"));
      fs::rename(path("x.log.r"), path("x.log"));
    }
  });
  Lines again;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; i++)
    if (auto line = next("x\\.log")) again.push_back(*line);
  stop = true;
  renamer.join();
  EXPECT_EQ(again, Lines{});
}

// A restarted process has only the position and mtime the server handed
// back. A rotation within the second of its last read cannot be told from
// that: the rest of the rotated file (or of its copy) is lost to the check,
// and, when the new file has grown past the position, its first lines too.
// What holds even then: no line twice, the order kept, reading goes on.
TEST_F(Rotation, AfterARestartARotationMayLoseLinesButRepeatsNone) {
  const char *scripts[] = {
      "w3 r X w2 R w2 T r",
      "w3 r X w2 C w2 T r",
      "w3 r X w2 C w9 T r",
  };
  for (const char *script : scripts) {
    SCOPED_TRACE(script);
    run(script);
    std::set<std::string> once(read.begin(), read.end());
    EXPECT_EQ(once.size(), read.size());
    EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
    EXPECT_TRUE(std::includes(written.begin(), written.end(), read.begin(), read.end()));
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back(), written.back());
  }
}

}  // namespace
