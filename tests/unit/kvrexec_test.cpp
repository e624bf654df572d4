// Command execution and the command-based items, with real shell commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrexec/execute.h"
#include "kvrnix/sighandler.h"
#include "kvrsysinfo/common/system.h"
#include "kvrsysinfo/sysinfo.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

class ExecTest : public ::testing::Test {
 protected:
  // The default action of SIGALRM ends the process, so the handler has to be in place before a
  // command runs under a time limit.
  void SetUp() override { set_alarm_signal_handler(); }
  std::string path(const char *name) const { return dir_.file(name); }

  temp_dir dir_;
};

// A file that does not exist yields an empty string, which lets a caller poll for a file that a
// command has yet to write.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True once no live process (zombies do not count) is left in group `pgid`.
bool group_gone(pid_t pgid) {
  for (int i = 0; i < 50; i++) {
    // Signal 0 delivers nothing and only asks whether the group exists. With 50 polls 100 ms
    // apart, the wait gives up after about 5 seconds.
    if (kill(-pgid, 0) == -1 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(ExecTest, CollectsOutputAsIs) {
  char *out = nullptr, error[2048];
  // Trailing blanks and newlines survive at this level. The trimming that system.run shows further
  // down is not done by kvr_execute(). The caller owns the output and frees it.
  ASSERT_EQ(kvr_execute("printf 'a b \\n\\n'", &out, error, sizeof(error), 5), SUCCEED);
  EXPECT_STREQ(out, "a b \n\n");
  EXPECT_STREQ(error, "");
  kvr_free(out);
}

// Output of exactly the limit is accepted. One byte more fails as a whole: no truncated output is
// handed back, and the error text stays empty.
TEST_F(ExecTest, OutputLimit) {
  struct Case {
    size_t bytes;
    int expected;
  } cases[] = {{KVR_MAX_EXECUTE_OUTPUT_LEN, SUCCEED}, {KVR_MAX_EXECUTE_OUTPUT_LEN + 1, FAIL}, {600000, FAIL}};
  for (const auto &c : cases) {
    // The zero bytes are turned into letters because a NUL would end the C string and make
    // strlen() useless as a count.
    std::string cmd = "head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' a";
    char *out = nullptr, error[2048];
    EXPECT_EQ(kvr_execute(cmd.c_str(), &out, error, sizeof(error), 10), c.expected) << c.bytes;
    if (c.expected == SUCCEED) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(strlen(out), c.bytes);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_STREQ(error, "");
    }
    kvr_free(out);
  }
}

// The shell records its own pid, which is the group id when it leads its group, then starts one
// sleep in the background and one in the foreground. Stopping only the shell would leave the
// sleeps running, and group_gone() would notice them.
TEST_F(ExecTest, TimeoutStopsTheWholeProcessGroup) {
  std::string cmd = "echo $$ > '" + path("pgid") + "'; sleep 30 & sleep 30";
  char *out = nullptr, error[2048];
  auto start = Clock::now();
  EXPECT_EQ(kvr_execute(cmd.c_str(), &out, error, sizeof(error), 1), TIMEOUT_ERROR);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_STREQ(error, "timeout while executing a shell script");
  EXPECT_EQ(out, nullptr);
  pid_t pgid = static_cast<pid_t>(std::stol(slurp(path("pgid"))));
  // The command must not share the group of the test process, since a signal to that group would
  // hit the tests too.
  EXPECT_NE(pgid, getpgrp());
  EXPECT_TRUE(group_gone(pgid));
  // alarm(0) returns the seconds left on a pending alarm, so 0 means that none was left behind to
  // interrupt a later test.
  EXPECT_EQ(alarm(0), 0u) << "the alarm must be disarmed";
}

TEST_F(ExecTest, NowaitReturnsAtOnceAndRunsDetached) {
  std::string cmd = "sleep 1; echo done > '" + path("mark") + "'";
  auto start = Clock::now();
  EXPECT_EQ(kvr_execute_nowait(cmd.c_str()), SUCCEED);
  // The bound lies below the one second that the command sleeps, so a call that waited for the
  // command could not pass.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
  for (int i = 0; i < 50 && slurp(path("mark")).empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(slurp(path("mark")), "done\n");
}

// The child either exits by itself with status 3 or sits in pause() until SIGKILL ends it. The pid
// comes back in both cases, whatever the exit status was.
TEST(WaitpidTest, ReturnsPidOfExitedOrKilledChild) {
  for (int sig : {0, SIGKILL}) {
    pid_t pid = fork();
    if (pid == 0) {
      if (sig != 0) pause();
      // _exit() keeps the child from running the parent's exit handlers or flushing copies of its
      // stdio buffers.
      _exit(3);
    }
    if (sig != 0) kill(pid, sig);
    EXPECT_EQ(kvr_waitpid(pid), pid);
  }
  // A process is not its own child, so there is nothing to wait for and the error value comes
  // back.
  EXPECT_EQ(kvr_waitpid(getpid()), -1);
}

// Item functions evaluated through process(), as a request would be.
class CommandItemTest : public ExecTest {
 protected:
  // The metrics have to be set up before ask() or add_user_parameter() is used. Remote commands
  // are switched on here and off again in TearDown(), so that other tests do not inherit the
  // permission.
  void SetUp() override {
    ExecTest::SetUp();
    init_metrics();
    CONFIG_ENABLE_REMOTE_COMMANDS = 1;
    CONFIG_TIMEOUT = 3;
  }
  void TearDown() override {
    free_metrics();
    CONFIG_ENABLE_REMOTE_COMMANDS = 0;
    ExecTest::TearDown();
  }
  // Returns the text answer of `key`, or "NOTSUPPORTED:<message>".
  static std::string ask(const std::string &key) {
    AGENT_RESULT result;
    init_result(&result);
    std::string answer;
    if (process(key.c_str(), 0, &result) == SUCCEED) {
      // The value getter yields a pointer to the text pointer, hence the extra dereference. The
      // text is copied into a std::string before free_result() releases the result.
      answer = *static_cast<char **>(get_result_value_by_type(&result, RESULT_TEXT));
    } else {
      answer = std::string("NOTSUPPORTED:") + result.msg;
    }
    free_result(&result);
    return answer;
  }
};

TEST_F(CommandItemTest, SystemRun) {
  // Trailing white space is trimmed and leading white space is kept: "  x  \n" becomes "  x".
  // Output that is blank throughout makes the item unsupported. A short unknown mode such as "now"
  // is refused, and "nowait" answers "1" in place of the command's output.
  struct Case {
    const char *key;
    const char *answer;
  } cases[] = {
      {"system.run[echo test]", "test"},
      {"system.run[echo test,wait]", "test"},
      {"system.run[echo test,nowaitxxx]", "test"},  // too long a mode counts as empty
      {"system.run[echo test,now]", "NOTSUPPORTED:KVR_NOTSUPPORTED"},
      {"system.run[a,b,c]", "NOTSUPPORTED:KVR_NOTSUPPORTED"},
      {"system.run[]", "NOTSUPPORTED:KVR_NOTSUPPORTED"},
      {"system.run[printf ' \\t\\n\\n']", "NOTSUPPORTED:KVR_NOTSUPPORTED"},
      {"system.run[\"printf '  x  \\n'\"]", "  x"},
      {"system.run[sleep 1 &,nowait]", "1"},
  };
  for (const auto &c : cases) EXPECT_EQ(ask(c.key), c.answer) << c.key;

  // With remote commands off, the request that worked above is refused through process(), while a
  // direct call with EVAL_LOCAL still runs its command.
  CONFIG_ENABLE_REMOTE_COMMANDS = 0;
  EXPECT_EQ(ask("system.run[echo test]"), "NOTSUPPORTED:KVR_NOTSUPPORTED");
  AGENT_RESULT result;
  init_result(&result);
  EXPECT_EQ(SYSTEM_RUN("system.run", "echo local", EVAL_LOCAL, &result), SYSINFO_OK);
  EXPECT_STREQ(result.text, "local");
  free_result(&result);
}

// The limit of 1 second must cut off a sleep of 10. The 4-second bound leaves room for a slow
// machine and still rules out a full wait.
TEST_F(CommandItemTest, SystemRunTimeoutIsUnsupported) {
  CONFIG_TIMEOUT = 1;
  auto start = Clock::now();
  EXPECT_EQ(ask("system.run[sleep 10]"), "NOTSUPPORTED:KVR_NOTSUPPORTED");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

TEST_F(CommandItemTest, UserParameters) {
  // Blank output is a valid empty answer for a user parameter, unlike for system.run, where it
  // makes the item unsupported.
  ASSERT_EQ(add_user_parameter("kvr.test.blank", "printf ' \\n'"), SUCCEED);
  // The [*] lets the key take parameters, which replace $1 and $2 in the command: [a,b] runs "echo
  // a-b".
  ASSERT_EQ(add_user_parameter("kvr.test.echo[*]", "echo $1-$2"), SUCCEED);
  EXPECT_EQ(ask("kvr.test.blank"), "");
  EXPECT_EQ(ask("kvr.test.echo[a,b]"), "a-b");
}

TEST_F(CommandItemTest, ExecuteInt) {
  AGENT_RESULT result;
  EXPECT_EQ(EXECUTE_INT("k", "echo 42", 0, &result), SYSINFO_OK);
  EXPECT_EQ(result.type, RESULT_UI64);
  EXPECT_EQ(result.ui64, 42u);
  free_result(&result);
  // Output that is not a number fails the call, but the text stays in the result, so the caller
  // can still see what the command printed.
  EXPECT_EQ(EXECUTE_INT("k", "echo forty", 0, &result), SYSINFO_FAIL);
  ASSERT_TRUE(result.type & RESULT_TEXT);
  EXPECT_STREQ(result.text, "forty");
  free_result(&result);
}

TEST_F(CommandItemTest, FixedCommands) {
  char host[256];
  ASSERT_EQ(gethostname(host, sizeof(host)), 0);
  EXPECT_EQ(ask("system.hostname"), host);
  // rfind() with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(ask("system.uname").rfind("Linux ", 0), 0u);
  std::string users = ask("system.users.num");
  EXPECT_FALSE(users.empty());
  EXPECT_EQ(users.find_first_not_of("0123456789"), std::string::npos) << users;
  for (const char *key : {"log[/var/log/syslog]", "logrt", "eventlog[system]"})
    EXPECT_EQ(ask(key), "NOTSUPPORTED:KVR_NOTSUPPORTED") << key;
  AGENT_RESULT result;
  init_result(&result);
  // Called directly, the function leaves its own message in the result. Through process(), as in
  // the loop above, the same kind of item answers only with the general KVR_NOTSUPPORTED.
  EXPECT_EQ(ONLY_ACTIVE("log", "", 0, &result), SYSINFO_FAIL);
  EXPECT_STREQ(result.msg, "Accessible only as active check!");
  free_result(&result);
}

// The instant that a "YYYY-MM-DD,hh:mm:ss.mmm,+hh:mm" text names, in
// seconds since the epoch.
long long named_instant(const std::string &text) {
  struct tm tm{};
  int ms, off_h, off_m;
  char sign;
  // The sign is read as a character apart from the hours, so an offset such as -00:30 keeps it.
  // Text of another shape returns -1, far enough from the present to fail the caller's check.
  if (sscanf(text.c_str(), "%d-%d-%d,%d:%d:%d.%d,%c%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec, &ms, &sign, &off_h, &off_m) != 10)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  long long offset = (off_h * 3600LL + off_m * 60LL) * (sign == '-' ? -1 : 1);
  // timegm() takes the fields as UTC, so the offset has to come off again: 12:00 at +02:00 is
  // 10:00 UTC.
  return static_cast<long long>(timegm(&tm)) - offset;
}

TEST_F(CommandItemTest, LocalTime) {
  const char *old_tz = getenv("TZ");
  // The value is copied because setenv() below may invalidate the pointer that getenv() returned.
  std::string saved = old_tz != nullptr ? old_tz : "";
  // The offset printed is the one in force, so the text names the present
  // instant with or without daylight saving time.
  struct zone {
    const char *tz, *offset;
  };
  // TZ strings count hours west of Greenwich as positive, so XST-2 means +02:00 and YST5 means
  // -05:00. A daylight zone without an offset of its own is one hour ahead of standard time, which
  // gives +03:00 and -04:00.
  const zone zones[] = {
      {"XST-2", ",+02:00"},
      {"YST5", ",-05:00"},
      {"XST-2XDT,0/0,J365/25", ",+03:00"},  // daylight saving time all the year
      {"YST5YDT,0/0,J365/25", ",-04:00"},
  };
  for (const zone &z : zones) {
    setenv("TZ", z.tz, 1);
    std::string local = ask("system.localtime[local]");
    // The date and time with milliseconds take 23 characters and the offset with its comma takes
    // 7, which is why the offset is cut out at position 23.
    ASSERT_EQ(local.size(), 30u) << local;
    EXPECT_EQ(local.substr(23), z.offset) << z.tz;
    EXPECT_LE(std::llabs(named_instant(local) - time(nullptr)), 2) << z.tz << " " << local;
  }
  // An unset TZ and an empty one mean different things, so a variable that was missing is removed
  // and not set to "".
  if (old_tz != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");

  time_t now = time(nullptr);
  // An empty first parameter counts as utc. Two extra parameters are tolerated, whereas the list
  // below shows that three are refused.
  for (const char *key : {"system.localtime", "system.localtime[utc]", "system.localtime[,a,b]"}) {
    long long value = std::stoll(ask(key));
    EXPECT_LE(std::llabs(value - now), 2) << key;
  }
  for (const char *key : {"system.localtime[gmt]", "system.localtime[utc,a,b,c]"})
    EXPECT_EQ(ask(key), "NOTSUPPORTED:KVR_NOTSUPPORTED") << key;
}

}  // namespace
