// Tests of the log on real files, real standard streams and real child
// processes sharing one log file through the agent's semaphore set. The set's
// key comes from a configuration file of each test's own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/codes.h"
#include "kvrlog/log.h"
#include "kvrmutex/mutexs.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Bytes that CONFIG_LOG_FILE_SIZE = 1 allows: a log of exactly 1048576 bytes is kept, one of
// 1048577 is rotated.
constexpr size_t kLimit = 1048576;

// Returns the bytes as they stand; a file that cannot be opened reads as an empty string, so a
// missing log shows up as missing text and not as an error.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const fs::path &path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text of a log line after its "pid:date:time.ms " prefix.
std::string message_of(const std::string &line) { return line.size() > 27 ? line.substr(27) : ""; }

// Gives each test its own directory, configuration file and log path, with the size limit at 1.
// The log's settings are process globals, so TearDown puts them back for the next test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = (dir_ / "agent.conf").string();
    // ftok needs an existing file, so the configuration file is created here; the temporary stream
    // closes it at the end of the statement.
    std::ofstream(config_).put('\n');
    // The global points into config_, which must not change until TearDown sets the pointer back
    // to null.
    CONFIG_FILE = config_.c_str();
    log_ = dir_ / "agent.log";
    CONFIG_LOG_FILE_SIZE = 1;
  }
  void TearDown() override {
    kavrel_close_log();
    // Children that end without closing the log leave the set behind.
    int id = semget(ftok(config_.c_str(), KVR_SEM_PROJECT_ID), 0, 0600);
    // The lookup above passes no IPC_CREAT, so it yields -1 when closing the log already removed
    // the set, and there is nothing left to remove.
    if (id != -1) semctl(id, 0, IPC_RMID);
    // Forgets the removed set, so that a stale id does not pass for a live one in the next test.
    KVR_SEM_LIST_ID = -1;
    CONFIG_FILE = nullptr;
    CONFIG_LOG_FILE_SIZE = 1;
  }

  // A failed assertion here leaves only this helper; the calling test goes on.
  void open_file_log(int level = LVL_WARN) {
    ASSERT_EQ(kavrel_open_log(LOG_DEST_FILE, level, log_.c_str()), 0);
  }
  // Reads the whole file, so lines left from an earlier open count too. The prefix cut off is 27
  // characters: 6 of pid, 8 of date, 6 of time, 3 of milliseconds, three separators between them
  // and a space.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const std::string &line : read_lines(log_)) out.push_back(message_of(line));
    return out;
  }

  // Must stay declared before dir_, which is initialised from it.
  temp_dir tmp_;
  const fs::path &dir_ = tmp_.path();
  std::string config_;
  fs::path log_;
};

TEST_F(LogTest, LineCarriesPidDateTimeAndMilliseconds) {
  open_file_log();
  time_t before = time(nullptr);
  kavrel_log(LVL_WARN, "hello %d", 42);
  std::vector<std::string> lines = read_lines(log_);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(( *\d+):(\d{8}):(\d{6})\.\d{3} hello 42)")))
      << lines[0];
  char pid[16];
  snprintf(pid, sizeof(pid), "%6li", static_cast<long>(getpid()));
  // The captured group includes the leading spaces, so the padding to six columns is compared as
  // well.
  EXPECT_EQ(m[1].str(), pid);
  tm local{};
  localtime_r(&before, &local);
  char date[16];
  strftime(date, sizeof(date), "%Y%m%d", &local);
  EXPECT_EQ(m[2].str(), date);
}

TEST_F(LogTest, ConfiguredLevelAdmitsItsLevelAndBelowAndAlwaysInfo) {
  struct Case {
    int configured;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {LVL_WARN, {"crit", "err", "warn", "info"}},
      {LVL_CRIT, {"crit", "info"}},
      {LVL_DEBUG, {"crit", "err", "warn", "debug", "info"}},
  };
  for (const Case &c : cases) {
    // messages() returns everything in the file, so each case must start without the lines of the
    // one before.
    fs::remove(log_);
    open_file_log(c.configured);
    kavrel_log(LVL_CRIT, "crit");
    kavrel_log(LVL_ERR, "err");
    kavrel_log(LVL_WARN, "warn");
    kavrel_log(LVL_DEBUG, "debug");
    kavrel_log(LVL_INFO, "info");
    // No case expects this line, not even the one at LVL_DEBUG.
    kavrel_log(LVL_EMPTY, "empty");
    EXPECT_EQ(messages(), c.written) << "level " << c.configured;
    kavrel_close_log();
  }
}

TEST_F(LogTest, WithoutOpenLogMessagesGoToStderrWithLevelPrefix) {
  kavrel_open_log(LOG_DEST_NONE, LVL_DEBUG, nullptr);
  testing::internal::CaptureStderr();
  kavrel_log(LVL_CRIT, "a");
  kavrel_log(LVL_ERR, "b");
  kavrel_log(LVL_WARN, "c");
  kavrel_log(LVL_DEBUG, "d");
  kavrel_log(LVL_INFO, "e");
  std::string p = std::string(progname) + " [" + std::to_string(getpid()) + "]: ";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            p + "ERROR: a\n" + p + "Error: b\n" + p + "Warning: c\n" + p + "DEBUG: d\n" + p + "e\n");
}

TEST_F(LogTest, LevelZeroOpensNothingAndWritesOnlyInfoToStderr) {
  ASSERT_EQ(kavrel_open_log(LOG_DEST_FILE, LVL_EMPTY, log_.c_str()), 0);
  testing::internal::CaptureStderr();
  kavrel_log(LVL_CRIT, "crit");
  kavrel_log(LVL_INFO, "started");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string(progname) + " [" + std::to_string(getpid()) + "]: started\n");
  EXPECT_FALSE(fs::exists(log_));
  // Still -1: with nothing opened, no semaphore set was made either.
  EXPECT_EQ(KVR_SEM_LIST_ID, -1);
}

TEST_F(LogTest, LongMessageIsWholeInFileAndCutOnStderr) {
  std::string big(100000, 'x');
  // A distinct last character makes a message that lost its end differ from the original in more
  // than length.
  big.back() = 'y';
  open_file_log();
  kavrel_log(LVL_WARN, "%s", big.c_str());
  EXPECT_EQ(messages(), std::vector<std::string>{big});
  // With the log closed, the next message goes to stderr, where the cut applies.
  kavrel_close_log();

  testing::internal::CaptureStderr();
  kavrel_log(LVL_INFO, "%s", big.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  std::string prefix = std::string(progname) + " [" + std::to_string(getpid()) + "]: ";
  // Of the 100000 characters stderr gets the first 65535; the prefix and the newline are not
  // counted in that.
  EXPECT_EQ(err, prefix + big.substr(0, 65535) + "\n");
}

TEST_F(LogTest, RotatesOnlyWhenOverTheLimit) {
  struct Case {
    size_t size;
    bool rotated;
  };
  for (Case c : {Case{kLimit, false}, Case{kLimit + 1, true}}) {
    // The newline is the last of c.size bytes, so the two cases sit exactly on the limit and one
    // byte past it.
    std::ofstream(log_, std::ios::trunc) << std::string(c.size - 1, 'a') << '\n';
    // An older backup with known text shows which happened: rotation replaces it, otherwise it
    // stays untouched.
    std::ofstream(log_.string() + ".old") << "older\n";
    open_file_log();
    kavrel_log(LVL_WARN, "next");
    fs::path old = log_.string() + ".old";
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.size);
      EXPECT_EQ(messages(), std::vector<std::string>{"next"});
    } else {
      EXPECT_EQ(read_file(old), "older\n");
      EXPECT_GT(fs::file_size(log_), c.size);
    }
    kavrel_close_log();
  }
}

TEST_F(LogTest, ZeroSizeLimitNeverRotates) {
  CONFIG_LOG_FILE_SIZE = 0;
  std::ofstream(log_) << std::string(2 * kLimit, 'a') << '\n';
  open_file_log();
  kavrel_log(LVL_WARN, "next");
  EXPECT_FALSE(fs::exists(log_.string() + ".old"));
  EXPECT_GT(fs::file_size(log_), 2 * kLimit);
}

TEST_F(LogTest, FailedRenameTruncatesAndExplains) {
  std::ofstream(log_) << std::string(kLimit + 10, 'a') << '\n';
  // A non-empty directory under the ".old" name can be neither removed nor
  // replaced by the log.
  fs::path old = log_.string() + ".old";
  fs::create_directory(old);
  std::ofstream(old / "keep") << "x";
  open_file_log();
  kavrel_log(LVL_WARN, "after");
  std::vector<std::string> got = messages();
  ASSERT_EQ(got.size(), 3u);
  // rfind with position 0 tests for a prefix, which leaves the error number and text after the
  // bracket open.
  EXPECT_EQ(got[0].rfind("cannot rename log file \"" + log_.string() + "\" to \"" + old.string() + "\": [", 0), 0u)
      << got[0];
  EXPECT_EQ(got[1], "Logfile \"" + log_.string() +
                        "\" size reached configured limit LogFileSize. Renaming the logfile to \"" + old.string() +
                        "\" and starting a new logfile failed. The logfile was truncated and started from "
                        "beginning.");
  EXPECT_EQ(got[2], "after");
}

TEST_F(LogTest, DeletedLogIsRecreatedAndStderrFollowsWhenSizeIsLimited) {
  struct Case {
    int size_limit;
    bool stderr_follows;
  };
  for (Case c : {Case{1, true}, Case{0, false}}) {
    fs::remove(log_);
    std::string path = log_.string();
    // redirect_std repoints the standard streams of the whole process, so this runs in a child to
    // spare the test runner's own.
    int rc = run_in_child([&] {
      CONFIG_LOG_FILE_SIZE = c.size_limit;
      kavrel_open_log(LOG_DEST_FILE, LVL_WARN, path.c_str());
      redirect_std(path.c_str());
      std::string long_line(500, 'a');
      // Two of these lines make 1056 bytes, while the recreated file holds only 72 after its two
      // short ones, so it stays smaller than the deleted one.
      kavrel_log(LVL_WARN, "%s", long_line.c_str());
      kavrel_log(LVL_WARN, "%s", long_line.c_str());
      // Removes only the name: descriptors already open, stderr among them, still lead to the
      // deleted file until they are pointed elsewhere.
      unlink(path.c_str());
      kavrel_log(LVL_WARN, "recreated");
      kavrel_log(LVL_WARN, "smaller");
      kvr_error("through stderr");
      return 0;
    });
    ASSERT_EQ(rc, 0);
    std::string text = read_file(log_);
    EXPECT_NE(text.find(" recreated\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" smaller\n"), std::string::npos) << text;
    // With limit 0 stderr stays on the deleted file, so its text must be absent from the new one.
    EXPECT_EQ(text.find("through stderr") != std::string::npos, c.stderr_follows) << "limit " << c.size_limit;
    // The child ends without closing the log; its set is removed here.
    TearDown();
    // TearDown cleared CONFIG_FILE, which the next pass needs again for its semaphore key.
    SetUp();
  }
}

TEST_F(LogTest, RedirectStdPointsStreamsAtFileOrNull) {
  std::string path = (dir_ / "std.out").string();
  int rc = run_in_child([&] {
    redirect_std(path.c_str());
    printf("to stdout\n");
    // stdout is buffered when it leads to a file; unflushed text would miss its place before the
    // stderr line.
    fflush(stdout);
    fprintf(stderr, "to stderr\n");
    char c;
    // A read of 0 bytes is end of file, so stdin no longer leads to the original input.
    bool stdin_empty = read(STDIN_FILENO, &c, 1) == 0;
    redirect_std(nullptr);
    fprintf(stderr, "lost\n");
    return stdin_empty ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(path), "to stdout\nto stderr\n");
}

TEST_F(LogTest, OpenFailuresAreReported) {
  std::string long_path(2048, 'p');
  // The directory "no" does not exist, hence error 2 in the expected messages.
  std::string unwritable = (dir_ / "no" / "such.log").string();
  const std::pair<std::string, std::string> cases[] = {
      {long_path, "too long path for logfile"},
      {unwritable, "unable to open log file [" + unwritable + "]: [2] "},
  };
  for (const auto &[path, message] : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(kavrel_open_log(LOG_DEST_FILE, LVL_WARN, path.c_str()), FAIL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(message), std::string::npos) << err;
  }
  // The set made for the log must not outlive the process that gave up.
  EXPECT_EQ(semget(ftok(config_.c_str(), KVR_SEM_PROJECT_ID), 0, 0600), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(redirect_std(unwritable.c_str()), FAIL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot open [" + unwritable + "]: [2] "), std::string::npos) << err;
}

// Lines written by several processes at once: every line whole, none lost.
TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 6, kLines = 150;
  // Rotation would move lines out of the one file that is counted below.
  CONFIG_LOG_FILE_SIZE = 0;
  // Opened before the forks, so that all writers inherit the same semaphore set.
  open_file_log();
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kLines; i++) {
        // Longer than a stdio buffer, so one line takes several writes.
        std::string payload(static_cast<size_t>(100 + (i * 997) % 9000), static_cast<char>('a' + w));
        kavrel_log(LVL_WARN, "w%d l%d %s", w, i, payload.c_str());
      }
      // Leaves without running the fixture's TearDown or the rest of the tests in the child.
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) waitpid(pid, nullptr, 0);

  std::map<int, int> next_line;
  std::regex shape(R"(w(\d) l(\d+) ([a-z]+))");
  for (const std::string &msg : messages()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(msg, m, shape)) << msg.substr(0, 80);
    int w = std::stoi(m[1]), i = std::stoi(m[2]);
    // Numbers must rise by one within each writer, which catches lost and reordered lines; a loss
    // at the very end is caught by the final count.
    EXPECT_EQ(i, next_line[w]) << "writer " << w;
    next_line[w] = i + 1;
    EXPECT_EQ(m[3].str(), std::string(static_cast<size_t>(100 + (i * 997) % 9000), static_cast<char>('a' + w)));
  }
  for (int w = 0; w < kWriters; w++) EXPECT_EQ(next_line[w], kLines) << "writer " << w;
}

// Written by the handler and polled by the writer's loop, hence volatile and of a type that a
// signal cannot catch half written.
volatile sig_atomic_t handled = 0;

void logging_handler(int) {
  handled = handled + 1;
  kavrel_log(LVL_WARN, "from handler");
}

// A handler that logs while its own process holds the log's mutex must not
// wait for it: the writer below is signalled while it logs, so most signals
// arrive inside the locked section.
TEST_F(LogTest, HandlerLoggingDuringAMessageDoesNotDeadlock) {
  constexpr int kMaxLines = 100000, kSignals = 50;
  CONFIG_LOG_FILE_SIZE = 0;
  open_file_log();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork();
  if (writer == 0) {
    struct sigaction sa {};
    sa.sa_handler = logging_handler;
    sigaction(SIGUSR1, &sa, nullptr);
    char c = 'r';
    // Sent only once the handler is installed: an earlier SIGUSR1 would end the child by its
    // default action.
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (int i = 0; i < kMaxLines && handled < kSignals; i++) kavrel_log(LVL_WARN, "line %d", i);
    // Status 3 means the lines ran out before 50 signals were handled.
    _exit(handled >= kSignals ? 0 : 3);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int status = 0;
  bool finished = false;
  for (int sent = 0; sent < 200000; sent++) {
    // Collecting the writer ends the loop at once, so no signal goes to a pid that is no longer
    // its own.
    if (waitpid(writer, &status, WNOHANG) == writer) {
      finished = true;
      break;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // This bound ends a hung run first: 200000 rounds of at least 200 microseconds would take 40
    // seconds or more.
    if (now.tv_sec - start.tv_sec > 20) break;
    kill(writer, SIGUSR1);
    usleep(200);
  }
  if (!finished) {
    kill(writer, SIGKILL);
    waitpid(writer, &status, 0);
  }
  ASSERT_TRUE(finished) << "the writer deadlocked";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int lines = 0, from_handler = 0;
  for (const std::string &msg : messages()) {
    // Handler lines may fall between any two numbered ones; a numbered line must carry the next
    // expected number, so a gap, a repeat or a torn line is reported.
    if (msg == "from handler")
      from_handler++;
    else if (msg == "line " + std::to_string(lines))
      lines++;
    else
      ADD_FAILURE() << msg;
  }
  // Compared with signals handled, not sent, since signals that arrive while one is pending merge
  // into it.
  EXPECT_GE(from_handler, kSignals);
}

}  // namespace
