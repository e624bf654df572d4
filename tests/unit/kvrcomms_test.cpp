// TCP transport over real loopback sockets: framing, the receive rules, the
// size limit, listening, connecting, the allowed-server check and time-outs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcomms/comms.h"
#include "kvrcomms/telnet.h"
#include "kvrnix/sighandler.h"

namespace {

// Runs the transport against real sockets in one process: a kvr_sock_t listens on a port the
// kernel picks, a client connects, and the test accepts and exchanges data, mostly in a single
// thread. Time-outs come from an alarm, so the signal handler is installed before any timed call,
// and alarm(0) afterwards shows whether one was left pending. The telnet tests use a socket pair
// instead of the network. Descriptor counts include the one opened for counting and the dot
// entries, so only differences between two counts have a meaning.
int count_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

// Tests listen on port 0 and learn the real port here. The address is read as IPv4, so the socket
// must be one of that family.
unsigned short port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Five bytes of prefix, the length as eight bytes with the lowest first, then the data.
// `announced` may differ from the real size: framed("abc", 10) is 16 bytes long and promises seven
// more.
std::string framed(const std::string &data, uint64_t announced) {
  std::string out("KVRD\x01", 5);
  for (int i = 0; i < 8; i++) out += static_cast<char>(announced >> (8 * i));
  return out + data;
}
std::string framed(const std::string &data) { return framed(data, data.size()); }

// A listening record on 127.0.0.1 and an ephemeral port, with plain client
// sockets connecting to it.
class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the handler the first alarm would end the whole test program.
    set_alarm_signal_handler();
    ASSERT_EQ(kvr_tcp_listen(&server_, "127.0.0.1", 0), SUCCEED) << kvr_tcp_strerror();
    port_ = port_of(server_.sockets[0]);
  }
  void TearDown() override {
    kvr_tcp_close(&server_);
    if (client_ != -1) close(client_);
    // A test that closes a listening socket itself must set num_socks to 0, or the descriptor
    // would be closed a second time here.
    for (int i = 0; i < server_.num_socks; i++) close(server_.sockets[i]);
  }
  // Connects a plain client (from `source` when given) and accepts it.
  void connect_client(const char *source = nullptr) {
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is still 0 at this bind, so the kernel picks the client's own; the record is then
    // reused for the destination.
    if (source != nullptr) {
      inet_pton(AF_INET, source, &addr.sin_addr);
      ASSERT_EQ(bind(client_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    }
    addr.sin_port = htons(port_);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // Connect and accept can follow each other in one thread because the kernel completes the
    // connection in the listen queue before accept is called.
    ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(kvr_tcp_accept(&server_), SUCCEED) << kvr_tcp_strerror();
  }
  void client_send(const std::string &bytes, bool close_after = false) {
    ASSERT_EQ(write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Only the sending half is shut: the server sees the end of the data, while the client can
    // still read an answer.
    if (close_after) shutdown(client_, SHUT_WR);
  }
  // Reads from the client until the server side closes.
  std::string client_recv_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(client_, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  kvr_sock_t server_;
  unsigned short port_ = 0;
  int client_ = -1;
};

TEST_F(TcpTest, ReceiveRules) {
  const std::string big(3000, 'x');
  // The result counts the 5 prefix bytes of a framed message but not the 8 length bytes:
  // agent.ping gives 5 + 10 = 15. Where close_after is false the peer stays connected, so the
  // receive has to find the end of the message by itself.
  struct Case {
    const char *name;
    std::string wire;
    bool close_after;
    ssize_t result;
    std::string data;
  } cases[] = {
      {"framed empty", framed(""), false, 5, ""},
      {"framed key", framed("agent.ping"), false, 15, "agent.ping"},
      {"framed 3000 bytes", framed(big), false, 3005, big},
      {"framed shorter than announced", framed("abc", 10), true, 8, "abc"},
      {"framed exactly 128 MiB announced", framed("abc", KVR_MAX_RECV_DATA_SIZE), true, 8, "abc"},
      {"unframed key with newline", "agent.ping\n", false, 11, "agent.ping\n"},
      {"unframed 5 bytes ending in newline", "abcd\n", false, 5, "abcd\n"},
      {"unframed 3 bytes then close", "abc", true, 3, "abc"},
      {"unframed 3000 bytes then close", big, true, 3000, big},
      {"unframed trailing blanks", "agent.ping  ", false, 12, "agent.ping  "},
      {"header split is unframed", "KVR", true, 3, "KVR"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    connect_client();
    client_send(c.wire, c.close_after);
    char *data = nullptr;
    EXPECT_EQ(kvr_tcp_recv_ext(&server_, &data, 0, 5), c.result) << kvr_tcp_strerror();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data), c.data);
    // From KVR_STAT_BUF_LEN - 1 bytes on the data is expected in the allocated buffer, anything
    // shorter in the static one.
    EXPECT_EQ(server_.buf_type, c.data.size() >= KVR_STAT_BUF_LEN - 1 ? KVR_BUF_TYPE_DYN : KVR_BUF_TYPE_STAT);
    kvr_tcp_unaccept(&server_);
    close(client_);
    // Keeps TearDown from closing the number again, which may by then belong to another
    // descriptor.
    client_ = -1;
  }
}

TEST_F(TcpTest, OversizedFrameIsRefusedAtOnce) {
  connect_client();
  // One byte above the largest length that the receive rules accept.
  client_send(framed("", KVR_MAX_RECV_DATA_SIZE + 1));
  char *data;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kvr_tcp_recv_ext(&server_, &data, 0, 5), FAIL);
  // Far below the time-out of 5 seconds: the refusal comes from the announced length and does not
  // wait for data.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(alarm(0), 0u);
}

// Each part arrives 50 ms after the one before, and none but the last completes the message. The
// receive has to go on until the closing tag, giving 5 + 10 + 11 + 6 = 32 bytes.
TEST_F(TcpTest, ReqMessageWaitsForItsEnd) {
  connect_client();
  std::thread writer([this] {
    for (const char *part : {"<req>", "<key>agent", ".ping</key>", "</req>"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      write(client_, part, strlen(part));
    }
  });
  char *data;
  ssize_t n = kvr_tcp_recv_ext(&server_, &data, 0, 5);
  // The writer uses client_, so it must have finished before the test ends and the socket is
  // closed.
  writer.join();
  EXPECT_EQ(std::string(data), "<req><key>agent.ping</key></req>");
  EXPECT_EQ(n, 32);
}

TEST_F(TcpTest, SilentPeerTimesOut) {
  connect_client();
  char *data;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kvr_tcp_recv_ext(&server_, &data, 0, 1), FAIL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The text names the failed read, so the call ended with an error and not because the peer
  // closed.
  EXPECT_NE(strstr(kvr_tcp_strerror(), "KVR_TCP_READ() failed: [4]"), nullptr) << kvr_tcp_strerror();
}

// A timed send arms its alarm only once the socket stops taking data, and
// the alarm still ends a send that waits for a peer that does not read.
TEST_F(TcpTest, SendThatMustWaitTimesOut) {
  connect_client();
  // Small buffers on both ends let the kernel take only a little of the 16 MiB below, so the send
  // is certain to wait.
  int small = 4096;
  setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  setsockopt(server_.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::string big(16 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kvr_tcp_send_ext(&server_, big.c_str(), KVR_TCP_FRAMED, 1), FAIL);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the send really waited for its alarm of 1 second, with 100 ms of
  // tolerance.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_NE(strstr(kvr_tcp_strerror(), "KVR_TCP_WRITE() failed: [4]"), nullptr) << kvr_tcp_strerror();
  EXPECT_EQ(alarm(0), 0u);
}

// An exchange whose calls never wait leaves no alarm behind.
TEST_F(TcpTest, ExchangeWithoutWaitingArmsNoAlarm) {
  connect_client();
  client_send(framed("agent.ping"));
  char *data;
  ASSERT_EQ(kvr_tcp_recv_ext(&server_, &data, 0, 5), 15);
  ASSERT_EQ(kvr_tcp_send_ext(&server_, "1", KVR_TCP_FRAMED, 5), SUCCEED);
  // alarm(0) returns the seconds left of a pending alarm and cancels it; 0 means that none was
  // set.
  EXPECT_EQ(alarm(0), 0u);
}

TEST_F(TcpTest, FramedSendPutsPrefixAndData) {
  connect_client();
  ASSERT_EQ(kvr_tcp_send_ext(&server_, "abc", KVR_TCP_FRAMED, 5), SUCCEED);
  // Without the framing flag the bytes go out bare, so they directly follow the data of the framed
  // message.
  ASSERT_EQ(kvr_tcp_send_ext(&server_, "de", 0, 5), SUCCEED);
  // Ends the accepted connection; otherwise client_recv_all would wait forever for more.
  kvr_tcp_unaccept(&server_);
  // The size is given because the text contains zero bytes: 5 of prefix, 8 of length, 5 of data.
  // The length says 3, as "de" is not part of the frame.
  EXPECT_EQ(client_recv_all(), std::string("KVRD\x01\x03\0\0\0\0\0\0\0abcde", 18));
}

TEST_F(TcpTest, CheckSecurity) {
  struct Case {
    const char *source;
    const char *list;
    int allow_if_empty;
    int expected;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 0, SUCCEED},        {"127.0.0.2", "127.0.0.1", 0, FAIL},
      {"127.0.0.2", "no.such.host.invalid,127.0.0.2", 0, SUCCEED},
      {"127.0.0.1", "localhost", 0, SUCCEED},        {"127.0.0.1", "127.0.0.1 ", 0, FAIL},
      {"127.0.0.1", "", 0, FAIL},                    {"127.0.0.1", nullptr, 0, FAIL},
      {"127.0.0.1", "", 1, SUCCEED},                 {"127.0.0.2", "127.0.0.1,", 1, FAIL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.source) + " / " + (c.list != nullptr ? c.list : "(null)"));
    connect_client(c.source);
    EXPECT_EQ(kvr_tcp_check_security(&server_, c.list, c.allow_if_empty), c.expected);
    kvr_tcp_unaccept(&server_);
    close(client_);
    client_ = -1;
  }
  connect_client("127.0.0.2");
  // The result was covered by the table; this call is made for its message.
  kvr_tcp_check_security(&server_, "127.0.0.1", 0);
  EXPECT_STREQ(kvr_tcp_strerror(), "Connection from [127.0.0.2] rejected. Allowed server is [127.0.0.1].");
}

TEST_F(TcpTest, ConnectAndExchange) {
  kvr_sock_t client;
  // The second argument is the address the client binds to, and the check below sees it as the
  // peer.
  ASSERT_EQ(kvr_tcp_connect(&client, "127.0.0.3", "127.0.0.1", port_, 5), SUCCEED) << kvr_tcp_strerror();
  ASSERT_EQ(kvr_tcp_accept(&server_), SUCCEED);
  ASSERT_EQ(kvr_tcp_check_security(&server_, "127.0.0.3", 0), SUCCEED);
  ASSERT_EQ(kvr_tcp_send_ext(&client, "agent.ping", KVR_TCP_FRAMED, 0), SUCCEED);
  char *data;
  EXPECT_EQ(kvr_tcp_recv_ext(&server_, &data, 0, 5), 15);
  ASSERT_EQ(kvr_tcp_send_ext(&server_, "1", KVR_TCP_FRAMED, 5), SUCCEED);
  // The answer already sent stays readable for the client after the server's side is closed.
  kvr_tcp_unaccept(&server_);
  // 5 prefix bytes and 1 byte of data.
  EXPECT_EQ(kvr_tcp_recv_ext(&client, &data, 0, 5), 6);
  EXPECT_STREQ(data, "1");
  kvr_tcp_close(&client);
  EXPECT_EQ(client.socket, -1);
}

TEST_F(TcpTest, ConnectFailuresLeaveNothingOpen) {
  int before = count_fds();
  kvr_sock_t client;
  // The source is an address this machine does not own, so the bind fails before any connection is
  // tried.
  EXPECT_EQ(kvr_tcp_connect(&client, "192.0.2.1", "127.0.0.1", port_, 5), FAIL);
  // Only the start is compared, as the rest depends on the system's error text.
  EXPECT_EQ(strncmp(kvr_tcp_strerror(), "bind() failed: ", 15), 0) << kvr_tcp_strerror();
  EXPECT_EQ(kvr_tcp_connect(&client, nullptr, "no.such.host.invalid", port_, 5), FAIL);
  EXPECT_EQ(strncmp(kvr_tcp_strerror(), "gethostbyname() failed for 'no.such.host.invalid'", 49), 0);
  kvr_tcp_unaccept(&server_);
  // With the listener gone the port refuses connections. num_socks is cleared because TearDown
  // would otherwise close this descriptor again.
  close(server_.sockets[0]);
  server_.num_socks = 0;
  EXPECT_EQ(kvr_tcp_connect(&client, nullptr, "127.0.0.1", port_, 5), FAIL);
  EXPECT_EQ(strncmp(kvr_tcp_strerror(), "cannot connect to [[127.0.0.1]:", 31), 0) << kvr_tcp_strerror();
  // One less than before, for the listener closed above; the three failed connects have left
  // nothing behind.
  EXPECT_EQ(count_fds(), before - 1);
  EXPECT_EQ(alarm(0), 0u);
}

// On the :: socket an IPv4 client arrives mapped and is still compared as
// its IPv4 address; a source address of the other family is left out.
TEST(TcpDualStackTest, PeersOfBothFamilies) {
  set_alarm_signal_handler();
  kvr_sock_t server;
  // A null list listens on :: for both families.
  ASSERT_EQ(kvr_tcp_listen(&server, nullptr, 0), SUCCEED) << kvr_tcp_strerror();
  sockaddr_in6 bound{};
  socklen_t len = sizeof(bound);
  getsockname(server.sockets[0], reinterpret_cast<sockaddr *>(&bound), &len);
  unsigned short port = ntohs(bound.sin6_port);
  struct Case {
    const char *source, *destination, *list;
    int expected;
  } cases[] = {
      {"127.0.0.3", "::1", "::1", SUCCEED},          {nullptr, "::1", "127.0.0.1", FAIL},
      {nullptr, "::1", "::/0", SUCCEED},             {nullptr, "::1", "0.0.0.0/0", FAIL},
      {"::1", "127.0.0.1", "127.0.0.1", SUCCEED},    {nullptr, "127.0.0.1", "::ffff:127.0.0.1", SUCCEED},
      {nullptr, "127.0.0.1", "0.0.0.0/0", SUCCEED}, {nullptr, "127.0.0.1", "::/0", FAIL},
      {nullptr, "127.0.0.1", "::ffff:127.0.0.0/104", FAIL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.destination) + " / " + c.list);
    kvr_sock_t client;
    ASSERT_EQ(kvr_tcp_connect(&client, c.source, c.destination, port, 5), SUCCEED) << kvr_tcp_strerror();
    ASSERT_EQ(kvr_tcp_accept(&server), SUCCEED);
    EXPECT_EQ(kvr_tcp_check_security(&server, c.list, 0), c.expected);
    kvr_tcp_unaccept(&server);
    kvr_tcp_close(&client);
  }
  kvr_sock_t client;
  ASSERT_EQ(kvr_tcp_connect(&client, nullptr, "127.0.0.1", port, 5), SUCCEED);
  ASSERT_EQ(kvr_tcp_accept(&server), SUCCEED);
  kvr_tcp_check_security(&server, "::1", 0);
  // The peer is shown as IPv4 even though it arrived on an IPv6 socket.
  EXPECT_STREQ(kvr_tcp_strerror(), "Connection from [127.0.0.1] rejected. Allowed server is [::1].");
  kvr_tcp_close(&client);
  kvr_tcp_close(&server);
  close(server.sockets[0]);
}

// The address a listening socket is bound to, and whether it is IPv6-only
// (-1 for an IPv4 socket).
std::string bound_address(int fd, int *v6only) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  char text[INET6_ADDRSTRLEN] = "";
  *v6only = -1;
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&addr)->sin_addr, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr, text, sizeof(text));
    socklen_t optlen = sizeof(*v6only);
    // Replaces the -1 with 0 or 1; an IPv4 socket keeps the -1.
    getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only, &optlen);
  }
  return text;
}

TEST(TcpListenTest, AddressLists) {
  set_alarm_signal_handler();
  // Zero-padded quads are accepted here, unlike in kvr_addr_parse. One bad entry fails the whole
  // list, an empty one after a trailing comma included, and no socket of the earlier entries
  // remains.
  struct Case {
    const char *list;
    int result;
    int socks;
    const char *error;
    const char *bound;  // address of the last socket, when it matters
    int v6only;         // of the last socket: -1 IPv4, 0 both families, 1 IPv6 only
  } cases[] = {
      {nullptr, SUCCEED, 1, nullptr, "::", 0},
      {"127.0.0.1,127.0.0.2", SUCCEED, 2, nullptr, "127.0.0.2", -1},
      {"127.000.000.002", SUCCEED, 1, nullptr, "127.0.0.2", -1},
      // The kernel makes a socket bound to one IPv6 address IPv6-only.
      {"::1", SUCCEED, 1, nullptr, "::1", 1},
      {"0:0:0:0:0:0:0:1", SUCCEED, 1, nullptr, "::1", 1},
      {"::", SUCCEED, 1, nullptr, "::", 0},
      // Beside an IPv4 entry the IPv6 sockets leave IPv4 peers to it.
      {"127.0.0.1,::1", SUCCEED, 2, nullptr, "::1", 1},
      {"0.0.0.0,::", SUCCEED, 2, nullptr, "::", 1},
      {"127.0.0.1,localhost", FAIL, 0, "incorrect IP address [localhost]", nullptr, 0},
      {"127.0.0.1,", FAIL, 0, "incorrect IP address []", nullptr, 0},
      {"[::1]", FAIL, 0, "incorrect IP address [[::1]]", nullptr, 0},
      {"::1%lo", FAIL, 0, "incorrect IP address [::1%lo]", nullptr, 0},
      {"fe80::1%", FAIL, 0, "incorrect IP address [fe80::1%]", nullptr, 0},
      {"fe80::1%no-such-if", FAIL, 0, "bind() for [[fe80::1%no-such-if]:0] failed: [19] No such device", nullptr, 0},
      // A dotted quad that names no address must not end up on all of them.
      {"300.0.0.1", FAIL, 0, "bind() for [[300.0.0.1]:0] failed: [99] Cannot assign requested address", nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list != nullptr ? c.list : "(null)");
    int before = count_fds();
    kvr_sock_t s;
    EXPECT_EQ(kvr_tcp_listen(&s, c.list, 0), c.result);
    EXPECT_EQ(s.num_socks, c.socks);
    if (c.error != nullptr) {
      EXPECT_STREQ(kvr_tcp_strerror(), c.error);
    }
    // On success the count grows by exactly the listening sockets, on failure not at all, even
    // when the first entry of the list was good.
    EXPECT_EQ(count_fds(), before + c.socks);
    if (c.bound != nullptr && s.num_socks > 0) {
      int v6only;
      EXPECT_EQ(bound_address(s.sockets[s.num_socks - 1], &v6only), c.bound);
      EXPECT_EQ(v6only, c.v6only);
    }
    for (int i = 0; i < s.num_socks; i++) close(s.sockets[i]);
  }
}

// A telnet server's side of a connected pair; the probe's side is
// non-blocking, as the service check makes it.
class TelnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // fds_[0] is handed to the telnet code, fds_[1] plays the server.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] != -1) close(fds_[1]);
  }
  void server_send(const std::string &bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void server_close() {
    close(fds_[1]);
    // Marks the end as closed, so that TearDown leaves it alone.
    fds_[1] = -1;
  }
  // Everything the probe has written so far.
  std::string server_recv() {
    // Non-blocking, so that reading stops when nothing is left; the probe's end is still open and
    // would never give an end of file.
    fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds_[1], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int fds_[2] = {-1, -1};
};

// A telnet command of three bytes: iac(253, 3) is ff fd 03.
std::string iac(unsigned char verb, unsigned char option) { return {'\xff', static_cast<char>(verb), static_cast<char>(option)}; }

TEST_F(TelnetTest, NegotiationAnswersAndDataBytes) {
  constexpr unsigned char WILL = 251, WONT = 252, DO = 253, DONT = 254;
  // Only suppress go-ahead (option 3) is agreed to; refusals are confirmed.
  server_send(iac(WILL, 3) + iac(WILL, 1) + iac(WONT, 1) + iac(DO, 3) + iac(DO, 24) + iac(DONT, 5) +
              "\xff\xf1"  // NOP: ignored
              "a\xff\xff"  // an escaped data byte 255
              "b");
  char buf[16];
  size_t left = sizeof(buf), offset = 0;
  EXPECT_EQ(telnet_read(fds_[0], buf, &left, &offset), 0);
  // The literal is split because \xffb would be read as one hex number.
  EXPECT_EQ(std::string(buf, offset), "a\xff" "b");
  // `left` falls by the data bytes stored, three of 16; commands take no room in the buffer.
  EXPECT_EQ(left, sizeof(buf) - 3);
  EXPECT_EQ(server_recv(), iac(DO, 3) + iac(DONT, 1) + iac(DONT, 1) + iac(WILL, 3) + iac(WONT, 24) + iac(WONT, 5));
}

TEST_F(TelnetTest, CommandSplitOverReadsIsWaitedFor) {
  // The first read finds only the lead byte of a command. The rest follows 250 ms later together
  // with the prompt, and must not be taken for text.
  std::thread later([this] {
    server_send("\xff");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    server_send("\xfd\x03login:");
  });
  EXPECT_EQ(telnet_test_login(fds_[0]), SUCCEED);
  later.join();
  // The completed command was DO 3, answered by WILL 3.
  EXPECT_EQ(server_recv(), iac(251, 3));
}

TEST_F(TelnetTest, BytesBeyondTheBufferAreDropped) {
  server_send("abcdef");
  char buf[4];
  size_t left = sizeof(buf), offset = 0;
  // Overflow is not an error: the call still returns 0, and "ef" is lost.
  EXPECT_EQ(telnet_read(fds_[0], buf, &left, &offset), 0);
  EXPECT_EQ(std::string(buf, offset), "abcd");
  EXPECT_EQ(left, 0u);
}

TEST_F(TelnetTest, LoginPrompt) {
  // A prompt is output that ends in a colon, with or without a blank behind it; colons further
  // inside, as in a time, do not count. The failing cases close the connection, which ends the
  // wait for more.
  struct Case {
    const char *output;
    bool close_after;
    int result;
  } cases[] = {
      {"Debian GNU/Linux 12\r\nvm login: ", false, SUCCEED},
      {"Password:", false, SUCCEED},
      {"Welcome\r\n", true, FAIL},  // the server hangs up without a prompt
      {"time: 12:00 ok", true, FAIL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    // Gives each case a fresh pair, as one may have been closed or hold old bytes. The framework's
    // own SetUp and TearDown still enclose the loop, so the calls stay balanced.
    TearDown();
    SetUp();
    server_send(c.output);
    if (c.close_after) server_close();
    EXPECT_EQ(telnet_test_login(fds_[0]), c.result);
  }
}


TEST(TcpByteOrderTest, LittleEndianRoundTrip) {
  uint64_t v = 0x0102030405060708ULL;
  uint64_t le = kvr_htole_uint64(v);
  unsigned char bytes[8];
  // Looks at the bytes as they lie in memory: the lowest, 08, must come first and the highest, 01,
  // last, whatever the byte order of the machine.
  memcpy(bytes, &le, 8);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(kvr_letoh_uint64(le), v);
}

}  // namespace
