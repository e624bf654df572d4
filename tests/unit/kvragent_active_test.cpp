// Tests of the active checks' own logic: applying a check list to the table,
// the value buffer's replacement rules, the upload over real loopback TCP,
// and a log check whose line the buffer refuses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavrel_agent/active.h"
#include "kavrel_agent/active_buffer.h"
#include "kavrel_agent/active_check.h"
#include "kavrel_agent/active_spool.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrsysinfo/sysinfo.h"
#include "temp_dir.h"

namespace {

// A loopback socket on a port of its own. Listening, it answers one upload
// per connection with `reply` (or closes without one when `reply` is empty)
// and keeps each request; not listening, connections to it are refused.
class Peer {
 public:
  // Binds to port 0, which makes the kernel choose a free port, and reads the number back with
  // getsockname. The socket stays bound for the object's lifetime, so no other listener takes the
  // port; without listen(), a connect to it is refused at once instead of timing out.
  explicit Peer(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (listening) {
      EXPECT_EQ(listen(fd_, 8), 0);
    }
    // accept and recv give up after 10 s, so that a test that never
    // connects cannot hang.
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Peer() { close(fd_); }

  // Serves `n` connections in the background; join() waits for them.
  void serve(int n, std::string reply) {
    // The reply is captured by value because the thread outlives this call. The thread appends to
    // `requests` without a lock, so a test reads them after join(). join() is also required before
    // the Peer goes away: destroying a std::thread that is still joinable ends the process.
    thread_ = std::thread([this, n, reply] {
      for (int i = 0; i < n; i++) {
        int c = accept(fd_, nullptr, nullptr);
        // On a timeout the thread just ends, leaving fewer than `n` requests. That is why the
        // tests assert the size of `requests` before they index it.
        if (c == -1) return;
        timeval limit{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        requests.push_back(read_frame(c));
        // MSG_NOSIGNAL turns a connection already closed by the other side into an error return;
        // without it SIGPIPE would kill the whole test process.
        if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  void join() { thread_.join(); }

  unsigned short port;
  std::vector<std::string> requests;

 private:
  // Collects one frame: 5 bytes of header, 8 bytes of length, then the data, of which the data
  // alone is returned. TCP may deliver it in pieces, so the length is looked at again after each
  // recv once 13 bytes are there. On a close, error or timeout the raw bytes so far come back,
  // header included, which makes a comparison with the expected text fail visibly.
  static std::string read_frame(int c) {
    std::string data;
    char buf[65536];
    for (;;) {
      if (data.size() >= 13) {
        uint64_t n;
        // The length sits at offset 5, which is not aligned for a uint64_t, hence memcpy. It is
        // taken in the host's byte order, as framed() writes it.
        memcpy(&n, data.data() + 5, 8);
        if (data.size() >= 13 + n) return data.substr(13, n);
      }
      ssize_t got = recv(c, buf, sizeof(buf), 0);
      if (got <= 0) return data;
      data.append(buf, static_cast<size_t>(got));
    }
  }
  int fd_;
  std::thread thread_;
};

// Builds the frame that read_frame() takes apart. The header's length is given as 5 explicitly,
// and the eight length bytes go in as raw memory, zeros included. For {"response":"success"},
// which is 22 bytes, the result is 35 bytes long.
std::string framed(const std::string &data) {
  uint64_t n = data.size();
  return std::string("KVRD\x01", 5) + std::string(reinterpret_cast<const char *>(&n), 8) + data;
}

// A fresh worker for each test, with a table, an empty buffer of `size`
// values and uploads that are never due by time alone. Its server refuses
// connections until a test names another port.
class Active : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_metrics(); }
  void SetUp() override { reset(100); }

  // Destroys the old worker first, then sets the size, then builds the new worker, so that the
  // worker and its buffer start out under the new setting. It also puts CONFIG_BUFFER_SEND back to
  // 3600, so a test that wants uploads due at once has to set 0 after calling this.
  void reset(int size) {
    w.reset();
    CONFIG_BUFFER_SIZE = size;
    CONFIG_BUFFER_SEND = 3600;
    w = std::make_unique<KVR_ACTIVE_WORKER>("127.0.0.1", refusing.port);
    init_active_metrics(w.get());
  }
  // Empties the buffer as an upload does.
  void drop_values() {
    KVR_ACTIVE_BUFFER &buffer = w->buffer;
    for (int i = 0; i < buffer.count; i++) {
      kvr_free(buffer.data[i].host);
      kvr_free(buffer.data[i].key);
      kvr_free(buffer.data[i].value);
    }
    // Both counters go back to zero together: pcount counts the persistent values among the
    // `count` entries, and an empty buffer holds none.
    buffer.count = 0;
    buffer.pcount = 0;
  }
  // The table as "key_orig=key/status" texts, in table order.
  std::vector<std::string> table() const {
    // The table has no separate count here; it ends at the entry whose key is null.
    std::vector<std::string> out;
    for (KVR_ACTIVE_METRIC *m = w->metrics; m->key != nullptr; m++)
      out.push_back(std::string(m->key_orig) + "=" + m->key + "/" + (m->status == CHECK_ENABLED ? "on" : "off"));
    return out;
  }
  // The buffer as "key:value" texts, oldest first.
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    const KVR_ACTIVE_BUFFER &buffer = w->buffer;
    for (int i = 0; i < buffer.count; i++) out.push_back(std::string(buffer.data[i].key) + ":" + buffer.data[i].value);
    return out;
  }
  // Applies a reply and returns what was logged.
  std::string parse(std::string reply) {
    // The reply is taken by value because the parser gets a writable pointer to it. Google Test
    // allows one stderr capture at a time, so this must not be called while a test has its own
    // capture running.
    testing::internal::CaptureStderr();
    parse_list_of_checks(w.get(), reply.data());
    return testing::internal::GetCapturedStderr();
  }
  // Stores a value for host "h". A persistent value, which stands for a log line, also carries a
  // log position; `pos` is a local, so the pointer is good for the length of this call. Members
  // not named in the initializer keep their defaults.
  int store(const char *key, const char *value, unsigned char persistent = 0) {
    uint64_t pos = 1;
    return process_value(w.get(), {.host = "h",
                                   .key = key,
                                   .value = value,
                                   .lastlogsize = persistent ? &pos : nullptr,
                                   .persistent = persistent});
  }
  // Asks the server on `port` for the check list.
  int refresh_from(unsigned short port) {
    // Unlike in upload_to(), the port stays as set after the call.
    w->port = port;
    return refresh_active_checks(w.get());
  }
  // Uploads the buffer to the server on `port`; the values stored next meet
  // the refusing port again.
  int upload_to(unsigned short port) {
    w->port = port;
    int ret = send_buffer(w.get());
    w->port = refusing.port;
    return ret;
  }
  KVR_ACTIVE_METRIC &check(int i) { return w->metrics[i]; }

  // Declared before `w`, so it is destroyed after it, and the worker's default port keeps refusing
  // for as long as the worker exists.
  Peer refusing{false};
  std::unique_ptr<KVR_ACTIVE_WORKER> w;
};

// Starts each case with one enabled check, "old", and applies a reply. Even a reply that cannot be
// parsed leaves "old" in the table but off, so checks run again once a good list names them.
TEST_F(Active, ListRepliesAndTheirWarnings) {
  struct Case {
    const char *reply;
    std::vector<std::string> table;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"not json", {"old=old/off"}, {"Can't parse list of active checks. "}},
      {R"({"response":"failed","info":"host unknown"})", {"old=old/off"}, {"No active checks on server: host unknown"}},
      {R"({"response":"failed"})", {"old=old/off"}, {"No active checks on server\n"}},
      {R"({"response":"success"})", {"old=old/off"}, {"Can't parse list of active checks. Can't find pair"}},
      {R"({"response":"success","data":{}})", {"old=old/off"}, {"Can't parse list of active checks. "}},
      {R"({"response":"success","data":[{"key":"a","delay":1,"lastlogsize":0},"x",{"key":"b","delay":1,"lastlogsize":0}]})",
       {"old=old/off", "a=a/on"},
       {"Unable to retrieve value of tag \"mtime\"", "Can't parse list of active checks. "}},
      {R"({"response":"success","data":[
          {"delay":1,"lastlogsize":0,"mtime":0},
          {"key":"","delay":1,"lastlogsize":0,"mtime":0},
          {"key":"nodelay","lastlogsize":0,"mtime":0},
          {"key":"neg","delay":1,"lastlogsize":"-1","mtime":0},
          {"key":"nolls","delay":1,"mtime":0},
          {"key":"k\u00e9","key_orig":"","delay":"30s","lastlogsize":"7","mtime":null},
          {"key":"old","key_orig":"old","delay":"5","lastlogsize":0,"mtime":0}]})",
       {"old=old/on", "k\xc3\xa9=k\xc3\xa9/on"},
       {"tag \"key\"", "tag \"key\"", "tag \"delay\"", "tag \"lastlogsize\"", "tag \"lastlogsize\"",
        "tag \"mtime\""}},
  };
  for (const auto &c : cases) {
    reset(100);
    add_check(w.get(), "old", "old", 5, 0, 0);
    std::string logged = parse(c.reply);
    EXPECT_EQ(table(), c.table) << c.reply;
    size_t at = 0;
    for (const auto &line : c.logged) {
      // The search goes on behind the previous match, so the warnings must come in this order, and
      // a text listed twice, such as tag "key", must be logged twice.
      at = logged.find(line, at);
      EXPECT_NE(at, std::string::npos) << c.reply << "\nwanted: " << line << "\nlogged: " << logged;
      if (at == std::string::npos) break;
      at += line.size();
    }
  }
}

TEST_F(Active, RegexpsAreReplacedOnlyByAListWithData) {
  // Two of the four entries survive. The second has an empty expression and the third no
  // exp_delimiter, and both are dropped with a warning. The fourth stays, as an empty name and an
  // empty delimiter are accepted, the latter as '\0'. Numbers may come as strings, as in the first
  // entry.
  const char *with = R"({"response":"success","data":[],"regexp":[
      {"name":"e","expression":"err","expression_type":"0","exp_delimiter":",","case_sensitive":"1"},
      {"name":"e","expression":"","expression_type":0,"exp_delimiter":",","case_sensitive":1},
      {"name":"e","expression":"x","expression_type":0,"case_sensitive":1},
      {"name":"","expression":"y","expression_type":3,"exp_delimiter":"","case_sensitive":0}]})";
  std::string logged = parse(with);
  ASSERT_EQ(w->regexps_num, 2);
  EXPECT_STREQ(w->regexps[0].expression, "err");
  EXPECT_EQ(w->regexps[0].exp_delimiter, ',');
  EXPECT_EQ(w->regexps[1].exp_delimiter, '\0');
  EXPECT_NE(logged.find("tag \"expression\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("tag \"exp_delimiter\""), std::string::npos) << logged;

  // A failed reply, or one whose data is not an array, leaves the two expressions alone. With a
  // data array, a missing or malformed "regexp" empties the set.
  parse(R"({"response":"failed"})");
  EXPECT_EQ(w->regexps_num, 2);
  parse(R"({"response":"success","data":"none"})");
  EXPECT_EQ(w->regexps_num, 2);
  parse(R"({"response":"success","data":[],"regexp":"none"})");
  EXPECT_EQ(w->regexps_num, 0);
  // Fills the set again, so that the zero after the next reply shows a removal and not the
  // leftover of the previous one.
  parse(with);
  parse(R"({"response":"success","data":[]})");
  EXPECT_EQ(w->regexps_num, 0);
}

TEST_F(Active, AddCheckUpdatesTheCheckOfTheSameKeyOrig) {
  add_check(w.get(), "log[/a]", "mine", 10, 0, 0);
  // A log check added with position 0 is marked to skip old data; "other", added further down with
  // position 4, is not.
  EXPECT_EQ(check(0).skip_old_data, 1);
  // These three values stand for the state that a running agent builds up itself. The calls below
  // show which of them survive a repeated list, a new delay and a new key.
  check(0).lastlogsize = 500;
  check(0).nextcheck = 1234;
  check(0).identity.known = 1;

  add_check(w.get(), "log[/a]", "mine", 10, 7, 7);  // same key and delay: the agent's own state stays
  EXPECT_EQ(check(0).lastlogsize, 500u);
  EXPECT_EQ(check(0).nextcheck, 1234);
  add_check(w.get(), "log[/a]", "mine", 20, 7, 7);  // new delay: due at once
  EXPECT_EQ(check(0).nextcheck, 0);
  EXPECT_EQ(check(0).lastlogsize, 500u);
  add_check(w.get(), "log[/b]", "mine", 20, 9, 3);  // new key: the server's position, nothing known of the file
  EXPECT_EQ(check(0).lastlogsize, 9u);
  EXPECT_EQ(check(0).mtime, 3);
  EXPECT_EQ(check(0).identity.known, 0);
  EXPECT_EQ(table(), (std::vector<std::string>{"mine=log[/b]/on"}));

  add_check(w.get(), "other", "other", 1, 4, 0);
  EXPECT_EQ(check(1).skip_old_data, 0);
  disable_all_metrics(w.get());
  // With every check disabled there is no next time to report, hence FAIL and not a time.
  EXPECT_EQ(get_min_nextcheck(w.get()), FAIL);
  // Adding a disabled check again enables it in its old place, while "mine", which is not named
  // again, stays in the table switched off.
  add_check(w.get(), "other", "other", 1, 4, 0);
  EXPECT_EQ(table(), (std::vector<std::string>{"mine=log[/b]/off", "other=other/on"}));
}

// Adds 20000 checks by one reply, then updates every seventh from the end with a delay of 2. An
// update that missed its check would lengthen the table; one that hit the wrong check would show
// in `refresh`.
TEST_F(Active, ManyChecksKeepTheirOrderAndAreFoundAgain) {
  constexpr int n = 20000;
  std::string reply = R"({"response":"success","data":[)";
  for (int i = 0; i < n; i++)
    reply += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) + R"(","delay":1,"lastlogsize":0,"mtime":0})";
  reply += "]}";
  parse(reply);
  for (int i = n - 1; i >= 0; i -= 7) add_check(w.get(), ("k" + std::to_string(i)).c_str(), ("k" + std::to_string(i)).c_str(), 2, 0, 0);
  auto t = table();
  ASSERT_EQ(t.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(t[static_cast<size_t>(i)], "k" + std::to_string(i) + "=k" + std::to_string(i) + "/on");
    // The second loop touched i = 19999, 19992 and so on down to 0, which are the rows where (n -
    // 1 - i) is divisible by 7. So row 19992 has refresh 2 and row 19998 still has 1.
    EXPECT_EQ(check(i).refresh, (n - 1 - i) % 7 == 0 ? 2 : 1) << i;
  }
}

TEST_F(Active, ListRequestMembersAndEdgeTriggeredLines) {
  struct Case {
    const char *listen_ip;
    int listen_port;
    const char *members;
  };
  // With no listen address and port 10050 the request carries neither "ip" nor "port". With a list
  // of addresses it names the first one, and a port other than 10050 is sent along.
  const Case cases[] = {
      {nullptr, 10050, "{\n\t\"request\":\"active checks\",\n\t\"host\":\"h1\"}"},
      {"127.0.0.5,127.0.0.6", 10051,
       "{\n\t\"request\":\"active checks\",\n\t\"host\":\"h1\",\n\t\"ip\":\"127.0.0.5\",\n\t\"port\":10051}"},
  };
  char hostname[] = "h1";
  CONFIG_HOSTNAME = hostname;
  for (const auto &c : cases) {
    // CONFIG_LISTEN_IP takes a writable pointer, so each case gets a copy of its own that lives
    // until the end of the iteration.
    std::string listen_ip = c.listen_ip != nullptr ? c.listen_ip : "";
    CONFIG_LISTEN_IP = c.listen_ip != nullptr ? listen_ip.data() : nullptr;
    CONFIG_LISTEN_PORT = c.listen_port;
    Peer peer(true);
    // This reply goes out bare, without the header that framed() adds, and the refresh is expected
    // to accept it that way.
    peer.serve(1, R"({"response":"success","data":[{"key":"a","delay":1,"lastlogsize":0,"mtime":0}]})");
    EXPECT_EQ(refresh_from(peer.port), SUCCEED);
    peer.join();
    ASSERT_EQ(peer.requests.size(), 1u);
    // The frame's data, as the writer laid it out.
    EXPECT_EQ(peer.requests[0], c.members);
    if (c.listen_ip != nullptr) {
      // Taking the first address must leave the setting whole: a list cut at its comma would give
      // later readers one address only.
      EXPECT_STREQ(CONFIG_LISTEN_IP, c.listen_ip);
    }
  }
  // Puts the globals back, since they point to strings local to this test that later tests must
  // not reach.
  CONFIG_LISTEN_IP = nullptr;
  CONFIG_LISTEN_PORT = 10050;
  CONFIG_HOSTNAME = nullptr;
  EXPECT_EQ(table(), (std::vector<std::string>{"a=a/on"}));

  testing::internal::CaptureStderr();
  // Two failures and then a success, all under one capture: the log must tell of the change to
  // failing once, not per attempt, and then of the recovery, which names the port of the server
  // that answered.
  EXPECT_EQ(refresh_from(refusing.port), FAIL);
  EXPECT_EQ(refresh_from(refusing.port), FAIL);
  // A failed request keeps the table as it was.
  EXPECT_EQ(table(), (std::vector<std::string>{"a=a/on"}));
  Peer peer(true);
  peer.serve(1, R"({"response":"success","data":[]})");
  EXPECT_EQ(refresh_from(peer.port), SUCCEED);
  peer.join();
  std::string logged = testing::internal::GetCapturedStderr();
  std::string failed = "active check configuration update from [127.0.0.1:" + std::to_string(refusing.port) +
                       "] started to fail (cannot connect to";
  size_t at = logged.find(failed);
  EXPECT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find("started to fail", at + failed.size()), std::string::npos) << logged;
  EXPECT_NE(logged.find("active check configuration update from [127.0.0.1:" + std::to_string(peer.port) +
                        "] is working again"),
            std::string::npos)
      << logged;
}

TEST_F(Active, FullBufferReplacesNormalValuesOnly) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, unsigned char>> stored;  // key:value, persistent
    std::vector<std::string> left;
  };
  // The buffer holds four values, so the fifth store forces a choice. In the first case b:2 pushes
  // out b:1, while a:1 stays beside a:2, because duplicates are looked for when room is needed and
  // for the stored key only. In the second a:1 goes as the oldest normal value, although log:l1 is
  // older. In the third the notice has the same key as log:l1, but that line is persistent, so a:1
  // goes again.
  const Case cases[] = {
      {"an older value of the same key goes",
       {{"a:1", 0}, {"b:1", 0}, {"a:2", 0}, {"c:1", 0}, {"b:2", 0}},
       {"a:1", "a:2", "c:1", "b:2"}},
      {"else the oldest normal value goes, never a log line",
       {{"log:l1", 1}, {"a:1", 0}, {"b:1", 0}, {"c:1", 0}, {"d:1", 0}},
       {"log:l1", "b:1", "c:1", "d:1"}},
      {"a log check's notice does not push out its own line",
       {{"log:l1", 1}, {"a:1", 0}, {"b:1", 0}, {"c:1", 0}, {"log:KVR_NOTSUPPORTED", 0}},
       {"log:l1", "b:1", "c:1", "log:KVR_NOTSUPPORTED"}},
  };
  for (const auto &c : cases) {
    reset(4);
    for (const auto &[text, persistent] : c.stored) {
      std::string key = text.substr(0, text.find(':')), value = text.substr(text.find(':') + 1);
      testing::internal::CaptureStderr();
      EXPECT_EQ(store(key.c_str(), value.c_str(), persistent), SUCCEED) << c.name;
      testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(values(), c.left) << c.name;
  }
}

TEST_F(Active, PersistentHalfRefusesLogLines) {
  // Of four places, half may hold persistent values: l1 and l2 fit and l3 is refused. The normal
  // value still finds room, and the refusal takes nothing out.
  reset(4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store("log", "l1", 1), SUCCEED);
  EXPECT_EQ(store("log", "l2", 1), SUCCEED);
  EXPECT_EQ(store("log", "l3", 1), FAIL);
  EXPECT_EQ(store("a", "1", 0), SUCCEED);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("buffer is full, cannot store persistent value"), std::string::npos) << logged;
  EXPECT_EQ(values(), (std::vector<std::string>{"log:l1", "log:l2", "a:1"}));
}

TEST_F(Active, UploadMembersAndOutcomes) {
  // Makes an upload due at once, so that send_buffer() sends a buffer that is far from full. The
  // reset() before the next test restores the long interval.
  CONFIG_BUFFER_SEND = 0;
  uint64_t pos = 42;
  int mtime = 7;
  unsigned long eventid = 3;
  unsigned short severity = 2;
  Peer peer(true);
  peer.serve(1, framed(R"({"response":"failed","info":"refused"})"));
  // The first value sets the optional members and the second none, so that one message shows both
  // that they are written and that they are left out.
  process_value(w.get(), {.host = "h",
                          .key = "log",
                          .value = "a\"b",
                          .lastlogsize = &pos,
                          .mtime = &mtime,
                          .source = "src",
                          .severity = &severity,
                          .logeventid = &eventid,
                          .persistent = 1});
  process_value(w.get(), {.host = "h", .key = "k", .value = "v"});
  testing::internal::CaptureStderr();
  // A reply other than "success" still empties the buffer.
  EXPECT_EQ(upload_to(peer.port), SUCCEED);
  testing::internal::GetCapturedStderr();
  peer.join();
  EXPECT_EQ(w->buffer.count, 0);
  EXPECT_EQ(w->buffer.pcount, 0);
  ASSERT_EQ(peer.requests.size(), 1u);
  const std::string &msg = peer.requests[0];
  // The members in the order they must appear. The last three entries, "]" and another clock and
  // ns, belong to the message itself, after the array of values.
  const std::vector<std::string> in_order = {"\"request\":\"agent data\"", "\"host\":\"h\"", "\"key\":\"log\"",
                                             "\"value\":\"a\\\"b\"", "\"lastlogsize\":42", "\"mtime\":7",
                                             "\"source\":\"src\"", "\"severity\":2", "\"eventid\":3",
                                             "\"clock\":", "\"ns\":", "\"key\":\"k\"", "\"value\":\"v\"",
                                             "\"clock\":", "\"ns\":", "]", "\"clock\":", "\"ns\":"};
  size_t at = 0;
  for (const auto &member : in_order) {
    // The next search starts at the match itself and not behind it, which works because no two
    // neighbours in the list are equal.
    at = msg.find(member, at);
    ASSERT_NE(at, std::string::npos) << member << " in " << msg;
  }
  // Neither value was given a timestamp, so the member must be missing altogether.
  EXPECT_EQ(msg.find("timestamp"), std::string::npos);
  std::string second = msg.substr(msg.find("\"key\":\"k\""));
  EXPECT_EQ(second.find("lastlogsize"), std::string::npos) << msg;

  // Closed without a reply, then refused: the values stay and the failure is
  // reported once; the next upload that works says so.
  Peer silent(true);
  silent.serve(1, "");
  process_value(w.get(), {.host = "h", .key = "k", .value = "v2"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(upload_to(silent.port), FAIL);
  EXPECT_EQ(upload_to(refusing.port), FAIL);
  Peer good(true);
  good.serve(1, framed(R"({"response":"success"})"));
  EXPECT_EQ(upload_to(good.port), SUCCEED);
  std::string logged = testing::internal::GetCapturedStderr();
  silent.join();
  good.join();
  EXPECT_EQ(w->buffer.count, 0);
  ASSERT_EQ(good.requests.size(), 1u);
  EXPECT_NE(good.requests[0].find("\"value\":\"v2\""), std::string::npos);
  // The reason logged is that of the first failure, the connection closed during recv. The refused
  // connection after it must add no second line, although its reason differs.
  std::string fail_line = "active check data upload to [127.0.0.1:" + std::to_string(silent.port) + "] started to fail ([recv] ";
  EXPECT_NE(logged.find(fail_line), std::string::npos) << logged;
  EXPECT_EQ(logged.find("started to fail", logged.find(fail_line) + fail_line.size()), std::string::npos) << logged;
  EXPECT_NE(logged.find("active check data upload to [127.0.0.1:" + std::to_string(good.port) + "] is working again"),
            std::string::npos)
      << logged;
}

// With a file, the file is the buffer: only "success" takes values away, a
// file full of log lines stops the passes until an upload makes room, and
// the next worker on the file goes on from its log positions.
TEST_F(Active, WithAFileValuesLeaveOnlyOnSuccess) {
  CONFIG_BUFFER_SEND = 0;
  temp_dir dir;
  std::string path = dir.file("buffer");
  kvr_spool_t spool;
  // The small limit of 4096 bytes lets a few short log lines fill the file.
  ASSERT_EQ(spool_open(&spool, path.c_str(), 4096), SUCCEED);
  ASSERT_EQ(attach_buffer_file(&w->buffer, &spool), SUCCEED);
  testing::internal::CaptureStderr();
  // Ends up as the number of log lines the file accepted; the loop stops at the first one refused.
  int lines = 0;
  while (store("log", ("line " + std::to_string(lines)).c_str(), 1) == SUCCEED) lines++;
  // A normal value that finds the file full is reported as stored and yet dropped, unlike a log
  // line, whose FAIL tells the log check to read it again. The drop shows up later in the log as
  // "dropped 1 older values".
  EXPECT_EQ(store("k", "dropped"), SUCCEED);
  EXPECT_GT(lines, 10);
  // With a file attached, the values are counted in the spool's `pending`, and the buffer in
  // memory stays empty.
  EXPECT_EQ(w->buffer.count, 0);
  EXPECT_EQ(spool.pending.size(), static_cast<size_t>(lines));
  EXPECT_FALSE(buffer_takes_values(w->buffer));

  // Despite its name, refusing_peer accepts the connection and answers "failed"; the fixture's
  // `refusing` is the one that turns connections away.
  Peer refusing_peer(true), taking(true);
  refusing_peer.serve(1, framed(R"({"response":"failed","info":"refused"})"));
  EXPECT_EQ(upload_to(refusing_peer.port), FAIL);
  refusing_peer.join();
  EXPECT_EQ(spool.pending.size(), static_cast<size_t>(lines));
  EXPECT_FALSE(buffer_takes_values(w->buffer));
  taking.serve(1, framed(R"({"response":"success"})"));
  EXPECT_EQ(upload_to(taking.port), SUCCEED);
  taking.join();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("is full: dropped 1 older values"), std::string::npos) << logged;
  EXPECT_EQ(spool.pending.size(), 0u);
  EXPECT_TRUE(buffer_takes_values(w->buffer));
  ASSERT_EQ(taking.requests.size(), 1u);
  // The second upload must repeat the first one's values unchanged. The message's own clock and ns
  // differ between the two, so the first request is cut at its last "clock" and the second's
  // ending is put there before comparing.
  EXPECT_EQ(taking.requests[0], refusing_peer.requests[0].substr(0, refusing_peer.requests[0].rfind("\"clock\"")) +
                                    taking.requests[0].substr(taking.requests[0].rfind("\"clock\"")));

  // A line left in the file sets where its check goes on in the next worker.
  uint64_t position = 1234;
  ASSERT_EQ(process_value(w.get(), {.host = "h", .key = "lg", .value = "last", .lastlogsize = &position,
                                    .persistent = 1}),
            SUCCEED);
  // Closing the file, replacing the worker and opening the file again plays a restart of the agent
  // with a line still waiting.
  spool_close(&spool);
  reset(100);
  ASSERT_EQ(spool_open(&spool, path.c_str(), 4096), SUCCEED);
  ASSERT_EQ(attach_buffer_file(&w->buffer, &spool), SUCCEED);
  // The server offers position 10, but the line waiting under "lg" was read at 1234, and that
  // wins. Starting at 10 would send lines twice. As the position is known, old data is not skipped
  // either.
  add_check(w.get(), "log[/x]", "lg", 1, 10, 0);
  EXPECT_EQ(check(0).lastlogsize, 1234u);
  EXPECT_EQ(check(0).skip_old_data, 0);
  spool_close(&spool);
}

// A write that fails (here to /dev/full) keeps the values in memory, with a
// warning; a minute later they move into the file, before the new value.
TEST_F(Active, AFailingFileKeepsTheValuesInMemoryUntilItWorksAgain) {
  temp_dir dir;
  std::string path = dir.file("buffer");
  kvr_spool_t spool;
  ASSERT_EQ(spool_open(&spool, path.c_str(), 1 << 20), SUCCEED);
  ASSERT_EQ(attach_buffer_file(&w->buffer, &spool), SUCCEED);
  int file_fd = spool.fd;
  // Swaps the descriptor underneath the open spool. /dev/full can be opened, but each write to it
  // fails with ENOSPC, error 28 on Linux.
  spool.fd = open("/dev/full", O_RDWR | O_CLOEXEC);
  ASSERT_NE(spool.fd, -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store("k", "1"), SUCCEED);
  EXPECT_EQ(store("log", "2", 1), SUCCEED);
  std::string logged = testing::internal::GetCapturedStderr();
  close(spool.fd);
  // The real descriptor has to be back before the next store, which must reach the file, and
  // before spool_close().
  spool.fd = file_fd;
  EXPECT_NE(logged.find("cannot write to buffer file \"" + path +
                        "\": [28] No space left on device; values are kept in memory"),
            std::string::npos)
      << logged;
  EXPECT_EQ(values(), (std::vector<std::string>{"k:1", "log:2"}));
  EXPECT_EQ(spool.pending.size(), 0u);

  // Moves the time of the failure back by 60 seconds, so that the next store tries the file again
  // without the test having to wait.
  w->buffer.spool_failed -= 60;
  testing::internal::CaptureStderr();
  EXPECT_EQ(store("k", "3"), SUCCEED);
  logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("is written again"), std::string::npos) << logged;
  EXPECT_EQ(w->buffer.count, 0);
  EXPECT_EQ(w->buffer.pcount, 0);
  std::vector<std::string> in_file;
  // The callback gets its target through the context pointer, as a lambda that captured the vector
  // would not convert to a plain function pointer.
  spool_read(
      &spool, spool.pending.size(),
      [](const spool_value_t &v, void *ctx) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(v.key) + ":" + v.value);
      },
      &in_file);
  EXPECT_EQ(in_file, (std::vector<std::string>{"k:1", "log:2", "k:3"}));
  EXPECT_EQ(spool.pending_persistent, 1u);
  spool_close(&spool);
}

// Counts this process's open descriptors. The one used to read the directory is counted too, but
// in each call alike, so the difference between two results is what means something.
size_t open_descriptors() {
  size_t n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
  return n;
}

// A log check holds its file open between passes, and closes it when it
// leaves the list, names another file or becomes unsupported.
TEST_F(Active, LogCheckHoldsItsFileWhileItReadsIt) {
  temp_dir dir;
  std::string a = dir.file("a"), b = dir.file("b");
  for (const auto &path : {a, b}) {
    FILE *f = fopen(path.c_str(), "w");
    fputs("x\n", f);
    fclose(f);
  }
  // Runs one round with each check made due at once, then returns what was stored and empties the
  // buffer, so that the next round shows its own values only.
  auto pass = [this] {
    for (KVR_ACTIVE_METRIC *m = w->metrics; m->key != nullptr; m++) m->nextcheck = 0;
    testing::internal::CaptureStderr();
    process_active_checks(w.get());
    testing::internal::GetCapturedStderr();
    auto v = values();
    drop_values();
    return v;
  };
  // key_orig is "lg" whatever the key, so a list naming another file changes the existing check
  // instead of adding a second one.
  auto list = [](const std::string &key) {
    return R"({"response":"success","data":[{"key":")" + key + R"(","key_orig":"lg","delay":1,"lastlogsize":0,"mtime":0}]})";
  };
  size_t before = open_descriptors();
  parse(list("log[" + a + "]"));
  EXPECT_EQ(pass(), (std::vector<std::string>{"lg:x"}));
  EXPECT_EQ(pass(), std::vector<std::string>{});
  // The second round found nothing new, yet the file stays open: one descriptor more than before.
  EXPECT_EQ(open_descriptors(), before + 1);
  parse(R"({"response":"success","data":[]})");
  EXPECT_EQ(open_descriptors(), before);
  parse(list("log[" + a + "]"));
  pass();
  parse(list("log[" + b + "]"));
  // The new key closes the old file while the list is applied; the new file is opened by the next
  // round.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(pass(), (std::vector<std::string>{"lg:x"}));
  EXPECT_EQ(open_descriptors(), before + 1);
  // Once its file is gone, the check reports itself unsupported and must not hold on to the
  // deleted file.
  unlink(b.c_str());
  EXPECT_EQ(pass(), (std::vector<std::string>{"lg:KVR_NOTSUPPORTED"}));
  EXPECT_EQ(open_descriptors(), before);
}

// A log line that the buffer refuses is read again, from the same position
// and not from the start of the file, once the buffer has room.
TEST_F(Active, RefusedLogLineIsReadAgainLater) {
  // With two places, one may hold a log line, so each round stores one line and has the next
  // refused.
  reset(2);
  temp_dir dir;
  std::string path = dir.file("log");
  FILE *f = fopen(path.c_str(), "w");
  fputs("one\ntwo\nthree\n", f);
  fclose(f);
  std::string key = "log[" + path + "]";
  add_check(w.get(), key.c_str(), "lg", 1, 0, 0);
  add_check(w.get(), "agent.ping", "ping", 1, 0, 0);
  std::vector<std::string> shipped;
  testing::internal::CaptureStderr();
  for (int pass = 0; pass < 3; pass++) {
    for (KVR_ACTIVE_METRIC *m = w->metrics; m->key != nullptr; m++) m->nextcheck = 0;
    process_active_checks(w.get());
    for (const auto &v : values()) shipped.push_back(v);
    drop_values();
  }
  testing::internal::GetCapturedStderr();
  // The lines come out one per round, without a gap or a repeat. ping:1 appears once, at the end:
  // the third round is the first in which no line is refused, and only then does the check after
  // the log check deliver.
  EXPECT_EQ(shipped, (std::vector<std::string>{"lg:one", "lg:two", "lg:three", "ping:1"}));
  // 4 + 4 + 6 bytes for "one", "two" and "three" with their newlines: the position is at the end
  // of the file.
  EXPECT_EQ(check(0).lastlogsize, 14u);
}

}  // namespace
