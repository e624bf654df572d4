// Tests of the active buffer's file: records written, acknowledged, read
// back after a restart and after a crash that cut the file at any byte;
// files that are not spools, symbolic links, the lock, and a full file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kavrel_agent/active_spool.h"
#include "kavrel_agent/buffer_files.h"
#include "kvrcommon/codes.h"
#include "kvrlog/log.h"
#include "temp_dir.h"

namespace {

// Drives the spool through its own calls (open, load, append, acknowledge, read, close) on files
// in temporary folders. The typical test writes through one kvr_spool_t, closes it, and lets
// load() open the file again and collect what is still pending as "key=value" texts, which are
// compared with the list numbered() builds. The close must come before the reopening, since a file
// that is open in one record is refused to another. Other tests change the bytes, links, owner or
// limit of the file between these steps and look at what the next open or append makes of it.
constexpr uint64_t LIMIT = 1 << 20;

// Constructed as a static object, so logging is already switched off when the first test starts.
struct quiet_log {
  quiet_log() { kavrel_open_log(LOG_DEST_NONE, LVL_EMPTY, nullptr); }
} quiet;

spool_value_t make_value(const std::string &key, const std::string &value, unsigned char persistent = 0) {
  // The texts live in a static pool so that the views stay valid.
  static std::vector<std::string> pool;
  // Growing the vector would move its strings and leave the pointers handed out earlier dangling.
  // Each call takes two slots, so 65536 slots serve 32768 calls; from the second call on the
  // reserve does nothing.
  pool.reserve(1 << 16);
  pool.push_back(key);
  const char *k = pool.back().c_str();
  pool.push_back(value);
  const char *val = pool.back().c_str();
  // A persistent value, the log line of these tests, gets a lastlogsize of 100, any other 0. The
  // source is null here; a test that needs one sets it afterwards.
  spool_value_t v{"host", k, val, nullptr, persistent ? 100u : 0u, 0, 0, 0, 0, {1700000000, 5}, persistent};
  return v;
}

// "key=value" of every value visited.
void collect(const spool_value_t &v, void *ctx) {
  // The context must point to a vector of strings as soon as one value is visited. Tests that load
  // a fresh file pass null, which works only because there is nothing to visit.
  static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(v.key) + "=" + v.value);
}

// Reads the pending values twice, once while loading and once with spool_read, and expects the
// same texts in the same order. With `keep` the open spool passes to the caller, who must then
// close it; without it the file is closed and can be opened again.
std::vector<std::string> load(const std::string &path, uint64_t limit = LIMIT, kvr_spool_t *keep = nullptr) {
  kvr_spool_t s;
  std::vector<std::string> seen;
  EXPECT_EQ(spool_open(&s, path.c_str(), limit), SUCCEED);
  EXPECT_EQ(spool_load(&s, collect, &seen), SUCCEED);
  std::vector<std::string> again;
  EXPECT_EQ(spool_read(&s, s.pending.size(), collect, &again), SUCCEED);
  EXPECT_EQ(seen, again);
  if (keep != nullptr)
    *keep = std::move(s);
  else
    spool_close(&s);
  return seen;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Both ends are included: numbered(5, 7) is k=v5, k=v6, k=v7.
std::vector<std::string> numbered(int first, int last, const char *key = "k") {
  std::vector<std::string> out;
  for (int i = first; i <= last; i++) out.push_back(std::string(key) + "=v" + std::to_string(i));
  return out;
}

// Writes the values that numbered() lists for the same arguments. A failed assertion leaves only
// this helper, not the test that called it.
void append_numbered(kvr_spool_t *s, int first, int last, const char *key = "k", unsigned char persistent = 0) {
  for (int i = first; i <= last; i++)
    ASSERT_EQ(spool_append(s, make_value(key, "v" + std::to_string(i), persistent)), SUCCEED);
}

// A folder with the path of a buffer file in it, and the file's record,
// closed at the end.
class Spool : public testing::Test {
 protected:
  void open(uint64_t limit = LIMIT) { ASSERT_EQ(spool_open(&s, path.c_str(), limit), SUCCEED); }
  // Also runs after tests that closed the record themselves or never opened it, so spool_close has
  // to accept such a record.
  void TearDown() override { spool_close(&s); }

  // Must stay declared before `path`, whose initializer already uses it.
  temp_dir dir;
  std::string path = dir.file("buffer");
  kvr_spool_t s;
};

TEST_F(Spool, ValuesSurviveAReopenAndLeaveOnlyWhenAcknowledged) {
  open();
  ASSERT_EQ(spool_load(&s, collect, nullptr), SUCCEED);
  append_numbered(&s, 1, 10);
  spool_value_t log_line = make_value("log", "a line", 1);
  log_line.source = "src";
  log_line.mtime = 7;
  ASSERT_EQ(spool_append(&s, log_line), SUCCEED);
  // Of the eleven values pending here only the log line is persistent.
  EXPECT_EQ(s.pending_persistent, 1u);
  // Acknowledging goes from the oldest value on: v1 to v4 leave, v5 to v10 and the log line stay.
  ASSERT_EQ(spool_acknowledge(&s, 4), SUCCEED);
  spool_close(&s);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto expected = numbered(5, 10);
  expected.push_back("log=a line");
  EXPECT_EQ(load(path), expected);
}

TEST_F(Spool, ReadBackKeepsEveryField) {
  open();
  // Each number differs from the others, so two swapped fields would show. 1 << 40 does not fit 32
  // bits and would reveal a narrowed lastlogsize.
  spool_value_t v{"h", "logrt[/x]", "line", "src", 1ULL << 40, 11, 12, 13, 14, {1700000001, 999999999}, 1};
  ASSERT_EQ(spool_append(&s, v), SUCCEED);
  struct fields {
    std::string host, key, value, source;
    uint64_t lastlogsize;
    int mtime, timestamp, severity, logeventid, sec, ns, persistent;
  } got{};
  // The lambda captures nothing and finds its target through the context pointer. It copies the
  // texts into strings, so the checks below do not depend on how long the visited views live.
  ASSERT_EQ(spool_read(
                &s, 1,
                [](const spool_value_t &r, void *ctx) {
                  *static_cast<fields *>(ctx) = {r.host,      r.key,      r.value,      r.source,   r.lastlogsize,
                                                 r.mtime,     r.timestamp, r.severity, r.logeventid, r.ts.sec,
                                                 r.ts.ns,     r.persistent};
                },
                &got),
            SUCCEED);
  spool_close(&s);
  EXPECT_EQ(got.host + got.key + got.value + got.source, "hlogrt[/x]linesrc");
  EXPECT_EQ(got.lastlogsize, 1ULL << 40);
  EXPECT_EQ(std::vector<int>({got.mtime, got.timestamp, got.severity, got.logeventid, got.sec, got.ns, got.persistent}),
            std::vector<int>({11, 12, 13, 14, 1700000001, 999999999, 1}));
}

// One record of a spool as written: where it ends, and what it does.
struct written_record {
  // The spool's tail right after the record was written.
  uint64_t end;
  // Empty for a commit; the replay below tells the two kinds apart by this.
  std::string value;        // a value record's "key=value"
  size_t acknowledges = 0;  // a commit: values acknowledged by it, in total
};

TEST_F(Spool, ACutAtAnyByteKeepsEveryCompleteRecordBeforeIt) {
  open();
  std::vector<written_record> records;
  size_t acked = 0;
  auto add = [&](int i, unsigned char persistent) {
    ASSERT_EQ(spool_append(&s, make_value(persistent ? "log" : "k", "v" + std::to_string(i), persistent)), SUCCEED);
    records.push_back({s.tail, std::string(persistent ? "log" : "k") + "=v" + std::to_string(i)});
  };
  // The running total is stored, not n: the two commits of this test carry 2 and 5.
  auto ack = [&](size_t n) {
    ASSERT_EQ(spool_acknowledge(&s, n), SUCCEED);
    acked += n;
    records.push_back({s.tail, "", acked});
  };
  // Odd numbers become log lines, even ones plain values, so both kinds are among the acknowledged
  // and the pending.
  for (int i = 1; i <= 6; i++) add(i, i % 2);
  ack(2);
  size_t last_records = records.size();
  add(7, 0);
  ack(3);
  add(8, 1);
  add(9, 0);
  spool_close(&s);
  std::string whole = read_file(path);
  // The file ends exactly at the last tail, so the cuts below reach every byte of the last four
  // records.
  ASSERT_EQ(whole.size(), records.back().end);

  // The first cut falls right behind the first commit; everything before it is whole in each copy.
  uint64_t from = records[last_records - 1].end;
  for (uint64_t cut = from; cut <= whole.size(); cut++) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::string copy = dir.file("cut" + std::to_string(cut));
    write_file(copy, whole.substr(0, cut));
    std::vector<std::string> values;
    size_t acknowledged = 0;
    uint64_t complete = SPOOL_HEADER_LEN;
    for (const auto &r : records) {
      // A record that ends exactly at the cut is complete. The ends only grow, so the first one
      // beyond the cut stops the replay.
      if (r.end > cut) break;
      complete = r.end;
      if (r.value.empty())
        acknowledged = r.acknowledges;
      else
        values.push_back(r.value);
    }
    // With a cut inside the record of v8, seven values and the commit of 5 are complete, which
    // leaves k=v6 and k=v7.
    values.erase(values.begin(), values.begin() + static_cast<long>(acknowledged));
    kvr_spool_t loaded;
    EXPECT_EQ(load(copy, LIMIT, &loaded), values);
    // The cut part is gone, and the next value follows the last complete
    // record.
    EXPECT_EQ(std::filesystem::file_size(copy), complete);
    ASSERT_EQ(spool_append(&loaded, make_value("k", "after")), SUCCEED);
    spool_close(&loaded);
    values.push_back("k=after");
    EXPECT_EQ(load(copy), values);
    std::filesystem::remove(copy);
  }
}

TEST_F(Spool, AFileOfAnotherKindIsRenamedAsideAndANewOneStarted) {
  std::string other_version = spool_header();
  // Only this byte differs from a header the spool accepts.
  other_version[8] = 2;
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"text", "just some text, not a buffer file\n"},
      {"other version", other_version},
      {"short", "KVRSP"},
  };
  for (const auto &[name, content] : cases) {
    SCOPED_TRACE(name);
    // Hides the fixture's folder, so that each case starts without a .bad file from the one
    // before.
    temp_dir dir;
    std::string path = dir.file("buffer");
    write_file(path, content);
    EXPECT_TRUE(load(path).empty());
    EXPECT_EQ(read_file(path + ".bad"), content);
    EXPECT_EQ(read_file(path), spool_header());
  }
}

TEST_F(Spool, NoSymbolicLinkIsFollowed) {
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("linked"));
  // The link's target does not exist, so an open that followed the link would create it; the
  // checks after the loop look for that. The second path has the link in its folder part instead.
  std::filesystem::create_symlink(dir.file("target"), dir.file("buffer"));
  for (const std::string &path : {dir.file("buffer"), dir.file("linked") + "/buffer"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(spool_open(&s, path.c_str(), LIMIT), FAIL);
    spool_close(&s);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("target")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("real") + "/buffer"));
}

TEST_F(Spool, AFileOfAnotherUserIsRefusedAndAWideModeNarrowed) {
  write_file(path, spool_header());
  chmod(path.c_str(), 0644);
  open();
  spool_close(&s);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The check of the mode has already run at this point; only the part about the owner is left
  // out.
  if (geteuid() != 0) GTEST_SKIP() << "handing the file to another user needs root";
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  // Root may open the file whatever its owner and mode, so this refusal has to come from the
  // spool's own look at the owner.
  EXPECT_EQ(spool_open(&s, path.c_str(), LIMIT), FAIL);
  EXPECT_EQ(read_file(path), spool_header());
}

TEST_F(Spool, ASecondOpenOfTheSameFileIsRefused) {
  // `first` is the fixture's record, so TearDown closes it even when an assertion ends the test
  // early.
  kvr_spool_t &first = s, second;
  ASSERT_EQ(spool_open(&first, path.c_str(), LIMIT), SUCCEED);
  EXPECT_EQ(spool_open(&second, path.c_str(), LIMIT), FAIL);
  spool_close(&second);
  // The lock goes with the file into a compaction.
  ASSERT_EQ(spool_load(&first, collect, nullptr), SUCCEED);
  append_numbered(&first, 1, 3);
  ASSERT_EQ(spool_acknowledge(&first, 3), SUCCEED);
  first.limit = 200;  // the next value fits only after a compaction
  ASSERT_EQ(spool_append(&first, make_value("k", "v4")), SUCCEED);
  EXPECT_EQ(std::filesystem::file_size(path), first.tail);
  EXPECT_EQ(spool_open(&second, path.c_str(), LIMIT), FAIL);
  spool_close(&second);
  spool_close(&first);
  EXPECT_EQ(load(path), numbered(4, 4));
}

TEST_F(Spool, AcknowledgedRecordsAreCompactedAway) {
  constexpr uint64_t limit = 8192;
  open(limit);
  uint64_t largest = 0;
  for (int i = 1; i <= 2000; i++) {
    append_numbered(&s, i, i);
    // The last ten values stay unacknowledged and are what the reopened file must hold.
    if (i % 10 == 0 && i < 2000) {
      ASSERT_EQ(spool_acknowledge(&s, s.pending.size()), SUCCEED);
    }
    largest = std::max<uint64_t>(largest, std::filesystem::file_size(path));
  }
  // The size is also taken after acknowledgements, and 64 bytes above the limit are allowed for.
  // The full-file test, which only appends, holds the file to the limit itself.
  EXPECT_LE(largest, limit + 64);
  spool_close(&s);
  EXPECT_EQ(load(path, limit), numbered(1991, 2000));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(Spool, AFullFileDropsTheOldestValuesButNeverALogLine) {
  constexpr uint64_t limit = 4096;
  open(limit);
  append_numbered(&s, 1, 5, "log", 1);
  for (int i = 1; i <= 500; i++) {
    ASSERT_EQ(spool_append(&s, make_value("k", "v" + std::to_string(i))), SUCCEED);
    ASSERT_LE(std::filesystem::file_size(path), limit);
  }
  EXPECT_GT(s.dropped, 0u);
  spool_close(&s);
  auto values = load(path, limit, &s);
  // Five log lines and at least five plain values; it also keeps the range of five below inside
  // the vector.
  ASSERT_GE(values.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 5), numbered(1, 5, "log"));
  EXPECT_EQ(values.back(), "k=v500");

  // Log lines fill the rest; then a log line is refused, and a value that
  // is not one is dropped itself.
  int lines = 5;
  int rc;
  // `lines` is raised before each attempt, so it ends as the number of the refused line, and lines
  // - 1 is the last one stored.
  while ((rc = spool_append(&s, make_value("log", "v" + std::to_string(++lines), 1))) == SUCCEED) {
  }
  EXPECT_EQ(rc, SPOOL_FULL);
  uint64_t dropped = s.dropped;
  // The append reports success although the value is not kept; only the counter shows the loss.
  EXPECT_EQ(spool_append(&s, make_value("k", "late")), SUCCEED);
  EXPECT_EQ(s.dropped, dropped + 1);
  spool_close(&s);
  // No plain value is left: the log lines have pushed out all of them.
  EXPECT_EQ(load(path, limit), numbered(1, lines - 1, "log"));
}

TEST(BufferFiles, EachServerGetsAFileNameOfItsOwn) {
  struct {
    const char *host;
    unsigned short port;
    int servers;
    const char *path;
  } cases[] = {
      {"monitor.example.com", 10051, 1, "/var/spool/kvr/buffer"},
      {"monitor.example.com", 10051, 2, "/var/spool/kvr/buffer.monitor.example.com_10051"},
      {"::1", 10051, 2, "/var/spool/kvr/buffer.%3A%3A1_10051"},
      {"[fe80::1%eth0]", 7, 3, "/var/spool/kvr/buffer.%5Bfe80%3A%3A1%25eth0%5D_7"},
      {"a_b/../c", 1, 2, "/var/spool/kvr/buffer.a%5Fb%2F..%2Fc_1"},
  };
  // A single server keeps the plain path; with more, host and port are added. An underscore in the
  // host is written %5F because a bare one separates the port, and a slash %2F so that the name
  // stays inside the folder.
  for (const auto &c : cases) EXPECT_EQ(buffer_file_path("/var/spool/kvr/buffer", c.host, c.port, c.servers), c.path);
}

}  // namespace
