// Tests of the active checks' own logic: applying a check list to the table,
// the value buffer's replacement rules, the upload over real loopback TCP,
// and a log check whose line the buffer refuses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavrel_agent/active.h"
#include "kavrel_agent/active_buffer.h"
#include "kavrel_agent/active_check.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

// A loopback socket on a port of its own. Listening, it answers one upload
// per connection with `reply` (or closes without one when `reply` is empty)
// and keeps each request; not listening, connections to it are refused.
class Peer {
 public:
  // The address is left with port 0, so the kernel picks a free port and getsockname() reads it
  // back. A peer that does not listen still keeps its port bound, so no other program can take it
  // and connections there stay refused while the object lives.
  explicit Peer(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Listening starts in the constructor, before serve() has a thread, so a client that connects
    // early waits in the backlog instead of being refused.
    if (listening) {
      EXPECT_EQ(listen(fd_, 8), 0);
    }
    // accept and recv give up after 10 s, so that a test that never
    // connects cannot hang.
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  // Closes the socket only. Destroying a std::thread that is still joinable ends the process, so a
  // test that calls serve() must also call join().
  ~Peer() { close(fd_); }

  // Serves `n` connections in the background; join() waits for them.
  void serve(int n, std::string reply) {
    // The thread holds a copy of the reply but a plain pointer to this object, and it fills
    // `requests` without a lock, so the object must stay in place and `requests` may be read only
    // after join().
    thread_ = std::thread([this, n, reply] {
      for (int i = 0; i < n; i++) {
        int c = accept(fd_, nullptr, nullptr);
        // A failed or timed-out accept ends the thread early; the test then sees fewer requests
        // than it expects instead of hanging.
        if (c == -1) return;
        timeval limit{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        requests.push_back(read_frame(c));
        // MSG_NOSIGNAL turns a client that has already gone into a plain send error; otherwise
        // SIGPIPE could end the whole test program.
        if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  void join() { thread_.join(); }

  unsigned short port;
  std::vector<std::string> requests;

 private:
  // Collects bytes until one whole frame is there, since TCP may deliver it in pieces, and returns
  // the data without its 13-byte header. The header is 5 fixed bytes and an 8-byte length in host
  // byte order, as framed() writes it: with a length of 20, the loop ends once 33 bytes have
  // arrived.
  static std::string read_frame(int c) {
    std::string data;
    char buf[65536];
    for (;;) {
      if (data.size() >= 13) {
        uint64_t n;
        memcpy(&n, data.data() + 5, 8);
        if (data.size() >= 13 + n) return data.substr(13, n);
      }
      ssize_t got = recv(c, buf, sizeof(buf), 0);
      // On end of stream, timeout or error the raw bytes so far are returned, header included, so
      // a truncated request does not compare equal to the expected data.
      if (got <= 0) return data;
      data.append(buf, static_cast<size_t>(got));
    }
  }
  int fd_;
  std::thread thread_;
};

// Puts the 13-byte header before the data: the 22 bytes of {"response":"success"} become a 35-byte
// frame. Both header parts are built with explicit lengths because the length field contains zero
// bytes, which would end a C string.
std::string framed(const std::string &data) {
  uint64_t n = data.size();
  return std::string("KVRD\x01", 5) + std::string(reinterpret_cast<const char *>(&n), 8) + data;
}

// A fresh table and an empty buffer of `size` values for each test, with
// uploads that are never due by time alone.
class Active : public ::testing::Test {
 protected:
  // The item registry is built once for the whole suite; the check table and the buffer are what
  // reset() renews.
  static void SetUpTestSuite() { init_metrics(); }
  void SetUp() override { reset(100); }
  void TearDown() override { drop_values(); }

  // The order matters: the stored texts are freed while the old array still exists, then the
  // array, and the new size is set before init_active_metrics() sets up the table and buffer
  // again. Tests call this repeatedly to start a case afresh.
  void reset(int size) {
    drop_values();
    kvr_free(buffer.data);
    CONFIG_BUFFER_SIZE = size;
    CONFIG_BUFFER_SEND = 3600;
    init_active_metrics();
  }
  // Frees the texts of the stored values and clears both counters together, but leaves the array
  // allocated, so the buffer can be used again at once.
  static void drop_values() {
    for (int i = 0; i < buffer.count; i++) {
      kvr_free(buffer.data[i].host);
      kvr_free(buffer.data[i].key);
      kvr_free(buffer.data[i].value);
    }
    buffer.count = 0;
    buffer.pcount = 0;
  }
  // The table as "key_orig=key/status" texts, in table order.
  static std::vector<std::string> table() {
    std::vector<std::string> out;
    for (KVR_ACTIVE_METRIC *m = active_metrics; m->key != nullptr; m++)
      out.push_back(std::string(m->key_orig) + "=" + m->key + "/" + (m->status == CHECK_ENABLED ? "on" : "off"));
    return out;
  }
  // The buffer as "key:value" texts, oldest first.
  static std::vector<std::string> values() {
    std::vector<std::string> out;
    for (int i = 0; i < buffer.count; i++) out.push_back(std::string(buffer.data[i].key) + ":" + buffer.data[i].value);
    return out;
  }
  // Applies a reply and returns what was logged.
  static std::string parse(std::string reply) {
    testing::internal::CaptureStderr();
    parse_list_of_checks(reply.data());
    return testing::internal::GetCapturedStderr();
  }
  // Stores a value under host "h". A persistent value gets a log position, here always 1, and a
  // normal one gets null. Any upload attempted on the way goes to the refusing port, so the value
  // is not delivered anywhere.
  int store(const char *key, const char *value, unsigned char persistent = 0) {
    uint64_t pos = 1;
    return process_value("127.0.0.1", refusing.port, "h", key, value, persistent ? &pos : nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, persistent);
  }

  Peer refusing{false};
};

// Each case starts with "old" enabled, and every expected table shows it off unless the reply
// lists it again, even when the reply is unusable. In the mixed list "a" is added before the
// element "x" ends the parsing, so "b" is never reached. In the last list a missing or empty key,
// a missing delay and a missing or negative lastlogsize drop the entry, while a bad mtime only
// warns; an empty key_orig falls back to the key.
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
    add_check("old", "old", 5, 0, 0);
    std::string logged = parse(c.reply);
    EXPECT_EQ(table(), c.table) << c.reply;
    size_t at = 0;
    for (const auto &line : c.logged) {
      // Each search starts after the previous match, so the warnings must come in this order and a
      // text listed twice must have been logged twice.
      at = logged.find(line, at);
      EXPECT_NE(at, std::string::npos) << c.reply << "\nwanted: " << line << "\nlogged: " << logged;
      // Without the break, adding the text's length to npos would wrap round and restart the
      // search near the beginning.
      if (at == std::string::npos) break;
      at += line.size();
    }
  }
}

// Of the four entries two are kept: the empty expression and the missing delimiter are refused,
// while an empty name and an empty delimiter are accepted, the latter stored as a NUL. Numbers may
// arrive quoted or bare.
TEST_F(Active, RegexpsAreReplacedOnlyByAListWithData) {
  const char *with = R"({"response":"success","data":[],"regexp":[
      {"name":"e","expression":"err","expression_type":"0","exp_delimiter":",","case_sensitive":"1"},
      {"name":"e","expression":"","expression_type":0,"exp_delimiter":",","case_sensitive":1},
      {"name":"e","expression":"x","expression_type":0,"case_sensitive":1},
      {"name":"","expression":"y","expression_type":3,"exp_delimiter":"","case_sensitive":0}]})";
  std::string logged = parse(with);
  ASSERT_EQ(regexps_num, 2);
  EXPECT_STREQ(regexps[0].expression, "err");
  EXPECT_EQ(regexps[0].exp_delimiter, ',');
  EXPECT_EQ(regexps[1].exp_delimiter, '\0');
  EXPECT_NE(logged.find("tag \"expression\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("tag \"exp_delimiter\""), std::string::npos) << logged;

  // A failed reply, or one whose data is not an array, leaves the expressions alone. Once the data
  // is an array they are replaced, so a malformed or absent "regexp" member empties them.
  parse(R"({"response":"failed"})");
  EXPECT_EQ(regexps_num, 2);
  parse(R"({"response":"success","data":"none"})");
  EXPECT_EQ(regexps_num, 2);
  parse(R"({"response":"success","data":[],"regexp":"none"})");
  EXPECT_EQ(regexps_num, 0);
  // Fills the list again, so that the zero below comes from the reply without "regexp" and not
  // from the one before.
  parse(with);
  parse(R"({"response":"success","data":[]})");
  EXPECT_EQ(regexps_num, 0);
}

// The second argument identifies the check: adding "mine" four times leaves one row. The calls
// change one thing at a time to show which state survives, namely position, next check time and
// file identity.
TEST_F(Active, AddCheckUpdatesTheCheckOfTheSameKeyOrig) {
  add_check("log[/a]", "mine", 10, 0, 0);
  EXPECT_EQ(active_metrics[0].skip_old_data, 1);
  // Stands for progress made by the agent, with values different from the 7 passed next, so that
  // an overwrite would show.
  active_metrics[0].lastlogsize = 500;
  active_metrics[0].nextcheck = 1234;
  active_metrics[0].identity.known = 1;

  add_check("log[/a]", "mine", 10, 7, 7);  // same key and delay: the agent's own state stays
  EXPECT_EQ(active_metrics[0].lastlogsize, 500u);
  EXPECT_EQ(active_metrics[0].nextcheck, 1234);
  add_check("log[/a]", "mine", 20, 7, 7);  // new delay: due at once
  EXPECT_EQ(active_metrics[0].nextcheck, 0);
  EXPECT_EQ(active_metrics[0].lastlogsize, 500u);
  add_check("log[/b]", "mine", 20, 9, 3);  // new key: the server's position, nothing known of the file
  EXPECT_EQ(active_metrics[0].lastlogsize, 9u);
  EXPECT_EQ(active_metrics[0].mtime, 3);
  EXPECT_EQ(active_metrics[0].identity.known, 0);
  EXPECT_EQ(table(), (std::vector<std::string>{"mine=log[/b]/on"}));

  add_check("other", "other", 1, 4, 0);
  EXPECT_EQ(active_metrics[1].skip_old_data, 0);
  // With every check disabled there is no next check time, hence FAIL. Adding "other" again with
  // unchanged values is enough to enable it, and "mine" stays off.
  disable_all_metrics();
  EXPECT_EQ(get_min_nextcheck(), FAIL);
  add_check("other", "other", 1, 4, 0);
  EXPECT_EQ(table(), (std::vector<std::string>{"mine=log[/b]/off", "other=other/on"}));
}

TEST_F(Active, ManyChecksKeepTheirOrderAndAreFoundAgain) {
  constexpr int n = 20000;
  std::string reply = R"({"response":"success","data":[)";
  for (int i = 0; i < n; i++)
    reply += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) + R"(","delay":1,"lastlogsize":0,"mtime":0})";
  reply += "]}";
  parse(reply);
  // Updates every seventh check from the last one down to k0, against table order, changing its
  // refresh from 1 to 2. For example, k19992 is 7 from the end and becomes 2, while k19998 stays
  // 1. A failed lookup would append a duplicate and change the table size.
  for (int i = n - 1; i >= 0; i -= 7) add_check(("k" + std::to_string(i)).c_str(), ("k" + std::to_string(i)).c_str(), 2, 0, 0);
  auto t = table();
  ASSERT_EQ(t.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(t[static_cast<size_t>(i)], "k" + std::to_string(i) + "=k" + std::to_string(i) + "/on");
    EXPECT_EQ(active_metrics[i].refresh, (n - 1 - i) % 7 == 0 ? 2 : 1) << i;
  }
}

// With no listen address and port 10050 the request names only the host; with an address list and
// port 10051 it also carries the first address and the port. The rest follows how failure and
// recovery of the list request are logged.
TEST_F(Active, ListRequestMembersAndEdgeTriggeredLines) {
  struct Case {
    const char *listen_ip;
    int listen_port;
    const char *members;
  };
  const Case cases[] = {
      {nullptr, 10050, "{\n\t\"request\":\"active checks\",\n\t\"host\":\"h1\"}"},
      {"127.0.0.5,127.0.0.6", 10051,
       "{\n\t\"request\":\"active checks\",\n\t\"host\":\"h1\",\n\t\"ip\":\"127.0.0.5\",\n\t\"port\":10051}"},
  };
  char hostname[] = "h1";
  CONFIG_HOSTNAME = hostname;
  for (const auto &c : cases) {
    // The setting is a writable char pointer, so it points into this local copy, which lives for
    // one pass of the loop.
    std::string listen_ip = c.listen_ip != nullptr ? c.listen_ip : "";
    CONFIG_LISTEN_IP = c.listen_ip != nullptr ? listen_ip.data() : nullptr;
    CONFIG_LISTEN_PORT = c.listen_port;
    Peer peer(true);
    // This reply goes out without a length header, so only the close that follows marks its end.
    peer.serve(1, R"({"response":"success","data":[{"key":"a","delay":1,"lastlogsize":0,"mtime":0}]})");
    EXPECT_EQ(refresh_active_checks("127.0.0.1", peer.port), SUCCEED);
    peer.join();
    ASSERT_EQ(peer.requests.size(), 1u);
    // The frame's data, as the writer laid it out.
    EXPECT_EQ(peer.requests[0], c.members);
    // The request holds the first address alone, yet the setting must still hold the whole list
    // afterwards.
    if (c.listen_ip != nullptr) {
      EXPECT_STREQ(CONFIG_LISTEN_IP, c.listen_ip);
    }
  }
  // Later tests share these globals, and the two pointers refer to storage local to this test.
  CONFIG_LISTEN_IP = nullptr;
  CONFIG_LISTEN_PORT = 10050;
  CONFIG_HOSTNAME = nullptr;
  EXPECT_EQ(table(), (std::vector<std::string>{"a=a/on"}));

  testing::internal::CaptureStderr();
  EXPECT_EQ(refresh_active_checks("127.0.0.1", refusing.port), FAIL);
  EXPECT_EQ(refresh_active_checks("127.0.0.1", refusing.port), FAIL);
  // A failed request keeps the table as it was.
  EXPECT_EQ(table(), (std::vector<std::string>{"a=a/on"}));
  Peer peer(true);
  peer.serve(1, R"({"response":"success","data":[]})");
  EXPECT_EQ(refresh_active_checks("127.0.0.1", peer.port), SUCCEED);
  peer.join();
  std::string logged = testing::internal::GetCapturedStderr();
  std::string failed = "active check configuration update from [127.0.0.1:" + std::to_string(refusing.port) +
                       "] started to fail (cannot connect to";
  size_t at = logged.find(failed);
  EXPECT_NE(at, std::string::npos) << logged;
  // Searching on from the first report shows that the second failure in a row was not logged
  // again.
  EXPECT_EQ(logged.find("started to fail", at + failed.size()), std::string::npos) << logged;
  EXPECT_NE(logged.find("active check configuration update from [127.0.0.1:" + std::to_string(peer.port) +
                        "] is working again"),
            std::string::npos)
      << logged;
}

// The buffer holds four values, so the fifth forces a replacement. In the first case b:2 removes
// b:1 and goes to the end, while a:1 and a:2 both stay because there was room when a:2 came. In
// the second no other "d" is stored, so a:1, the oldest normal value, goes and the older log line
// is passed over. In the third the only value with the same key is a persistent line, so a:1 goes
// again.
TEST_F(Active, FullBufferReplacesNormalValuesOnly) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, unsigned char>> stored;  // key:value, persistent
    std::vector<std::string> left;
  };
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

// Persistent values may take half of the buffer, 2 of 4 here. The third line is refused although
// two places are free, and a normal value can still use one of them.
TEST_F(Active, PersistentHalfRefusesLogLines) {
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
  // Makes the upload due at once, since send_buffer() would otherwise wait for the interval; the
  // next reset() sets it back.
  CONFIG_BUFFER_SEND = 0;
  uint64_t pos = 42;
  int mtime = 7;
  unsigned long eventid = 3;
  unsigned short severity = 2;
  Peer peer(true);
  peer.serve(1, framed(R"({"response":"failed","info":"refused"})"));
  buffer.count = 0;
  // The first value carries every optional member and a quote that must be escaped; the second
  // passes null for all of them, so they must be absent.
  process_value("127.0.0.1", refusing.port, "h", "log", "a\"b", &pos, &mtime, nullptr, "src", &severity, &eventid, 1);
  process_value("127.0.0.1", refusing.port, "h", "k", "v", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  testing::internal::CaptureStderr();
  // A reply other than "success" still empties the buffer.
  EXPECT_EQ(send_buffer("127.0.0.1", peer.port), SUCCEED);
  testing::internal::GetCapturedStderr();
  peer.join();
  EXPECT_EQ(buffer.count, 0);
  EXPECT_EQ(buffer.pcount, 0);
  ASSERT_EQ(peer.requests.size(), 1u);
  const std::string &msg = peer.requests[0];
  // The final clock and ns, after the closing bracket, belong to the request itself and not to a
  // value.
  const std::vector<std::string> in_order = {"\"request\":\"agent data\"", "\"host\":\"h\"", "\"key\":\"log\"",
                                             "\"value\":\"a\\\"b\"", "\"lastlogsize\":42", "\"mtime\":7",
                                             "\"source\":\"src\"", "\"severity\":2", "\"eventid\":3",
                                             "\"clock\":", "\"ns\":", "\"key\":\"k\"", "\"value\":\"v\"",
                                             "\"clock\":", "\"ns\":", "]", "\"clock\":", "\"ns\":"};
  size_t at = 0;
  for (const auto &member : in_order) {
    // The search resumes at the match and not behind it, which is enough because neighbouring
    // entries of the list differ.
    at = msg.find(member, at);
    ASSERT_NE(at, std::string::npos) << member << " in " << msg;
  }
  EXPECT_EQ(msg.find("timestamp"), std::string::npos);
  // Cuts the message at the second value, so that the first value's position is not found; the
  // loop above has proved that this key is present.
  std::string second = msg.substr(msg.find("\"key\":\"k\""));
  EXPECT_EQ(second.find("lastlogsize"), std::string::npos) << msg;

  // Closed without a reply, then refused: the values stay and the failure is
  // reported once; the next upload that works says so.
  Peer silent(true);
  silent.serve(1, "");
  process_value("127.0.0.1", refusing.port, "h", "k", "v2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_buffer("127.0.0.1", silent.port), FAIL);
  EXPECT_EQ(send_buffer("127.0.0.1", refusing.port), FAIL);
  Peer good(true);
  good.serve(1, framed(R"({"response":"success"})"));
  EXPECT_EQ(send_buffer("127.0.0.1", good.port), SUCCEED);
  std::string logged = testing::internal::GetCapturedStderr();
  silent.join();
  good.join();
  EXPECT_EQ(buffer.count, 0);
  ASSERT_EQ(good.requests.size(), 1u);
  EXPECT_NE(good.requests[0].find("\"value\":\"v2\""), std::string::npos);
  // The report names the first port and the recv step: connecting and sending worked, and the
  // reply never came. The second failure, on another port, adds no line.
  std::string fail_line = "active check data upload to [127.0.0.1:" + std::to_string(silent.port) + "] started to fail ([recv] ";
  EXPECT_NE(logged.find(fail_line), std::string::npos) << logged;
  EXPECT_EQ(logged.find("started to fail", logged.find(fail_line) + fail_line.size()), std::string::npos) << logged;
  EXPECT_NE(logged.find("active check data upload to [127.0.0.1:" + std::to_string(good.port) + "] is working again"),
            std::string::npos)
      << logged;
}

// A log line that the buffer refuses is read again, from the same position
// and not from the start of the file, once the buffer has room.
TEST_F(Active, RefusedLogLineIsReadAgainLater) {
  // Room for two values means one persistent line at a time, so each pass stores one line and the
  // next one is refused while the file still has any.
  reset(2);
  char dir[] = "/tmp/kvragent_active_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/log";
  FILE *f = fopen(path.c_str(), "w");
  fputs("one\ntwo\nthree\n", f);
  fclose(f);
  std::string key = "log[" + path + "]";
  add_check(key.c_str(), "lg", 1, 0, 0);
  add_check("agent.ping", "ping", 1, 0, 0);
  std::vector<std::string> shipped;
  testing::internal::CaptureStderr();
  for (int pass = 0; pass < 3; pass++) {
    // Makes both checks due now, so the passes need no waiting.
    for (KVR_ACTIVE_METRIC *m = active_metrics; m->key != nullptr; m++) m->nextcheck = 0;
    process_active_checks("127.0.0.1", refusing.port);
    // Uploads to the refusing port fail, so the values are still in the buffer; taking and
    // dropping them here plays the part of a successful upload and makes room.
    for (const auto &v : values()) shipped.push_back(v);
    drop_values();
  }
  testing::internal::GetCapturedStderr();
  // The ping is expected once, after the last line: only the third pass has no refused line.
  EXPECT_EQ(shipped, (std::vector<std::string>{"lg:one", "lg:two", "lg:three", "ping:1"}));
  // The position ends at the file's size: 4 bytes for "one", 4 for "two" and 6 for "three",
  // newlines included.
  EXPECT_EQ(active_metrics[0].lastlogsize, 14u);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
