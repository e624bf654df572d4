// Address helpers of both families: IPv6 text, canonical peers, ranges and
// the host[:port] forms of active servers, as tables of texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>

#include "kvrcommon/codes.h"
#include "kvrcomms/address.h"

namespace {

// Checks the address helpers by running tables of texts through them and comparing result codes
// and values. kvr_addr_parse turns a text into a kvr_addr_t, and text_of turns that back into its
// shown form, so a parse and its text check each other. Ranges are parsed first and then matched
// against parsed peers, while the host and bind helpers take texts directly. The tests share no
// state, and each failure names the text it belongs to.
std::string text_of(const kvr_addr_t &addr) {
  char buf[KVR_ADDR_TEXT_LEN];
  kvr_addr_text(&addr, buf, sizeof(buf));
  return buf;
}

// A zone after the percent sign may be a name or a number but not empty, and ::1 takes none.
// Brackets belong to the host:port form and are refused here, as are blanks and IPv4 addresses.
TEST(AddressTest, Ip6Text) {
  struct Case {
    const char *text;
    int expected;
  } cases[] = {
      {"::1", SUCCEED},         {"::", SUCCEED},           {"2001:db8::1", SUCCEED},
      {"2001:DB8:0:0:0:0:0:1", SUCCEED}, {"::ffff:1.2.3.4", SUCCEED}, {"fe80::1%eth0", SUCCEED},
      {"fe80::1%2", SUCCEED},   {"fe80::1%", FAIL},        {"::1%lo", FAIL},
      {"[::1]", FAIL},          {"1.2.3.4", FAIL},         {"", FAIL},
      {"::1::", FAIL},          {"12345::1", FAIL},        {"::1 ", FAIL},
      {"localhost", FAIL},
  };
  for (const auto &c : cases) EXPECT_EQ(is_ip6(c.text), c.expected) << c.text;
}

// Every address is compared and shown in one form: a mapped IPv6 address is
// the IPv4 address it carries.
TEST(AddressTest, CanonicalForm) {
  struct Case {
    const char *text;
    int family;  // 0: refused
    const char *shown;
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
      {"::FFFF:7f00:1", AF_INET, "127.0.0.1"},
      {"2001:0DB8:0000:0000:0001:0000:0000:0001", AF_INET6, "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", AF_INET6, "2001:db8:0:1:1:1:1:1"},
      {"::1", AF_INET6, "::1"},
      // IPv4-compatible and NAT64 addresses are IPv6 peers.
      {"::127.0.0.1", AF_INET6, "::127.0.0.1"},
      {"64:ff9b::1.2.3.4", AF_INET6, "64:ff9b::102:304"},
      {"127.1", 0, nullptr},
      {"010.0.0.1", 0, nullptr},
      {"fe80::1%eth0", 0, nullptr},
      {"host", 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    kvr_addr_t addr;
    ASSERT_EQ(kvr_addr_parse(c.text, &addr), c.family != 0 ? SUCCEED : FAIL);
    // A refused text has no address to look at.
    if (c.family == 0) continue;
    EXPECT_EQ(addr.family, c.family);
    EXPECT_EQ(text_of(addr), c.shown);
  }
}

TEST(AddressTest, PeerFromSocketAddress) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
  kvr_addr_t addr;
  ASSERT_EQ(kvr_addr_from_sockaddr(reinterpret_cast<sockaddr *>(&mapped), sizeof(mapped), &addr), SUCCEED);
  EXPECT_EQ(addr.family, AF_INET);
  EXPECT_EQ(text_of(addr), "10.1.2.3");
  // The family says IPv6, but the length given covers only an IPv4 socket address, so the IPv6
  // address would lie partly beyond it.
  EXPECT_EQ(kvr_addr_from_sockaddr(reinterpret_cast<sockaddr *>(&mapped), sizeof(sockaddr_in), &addr), FAIL);
  sockaddr unix_addr{};
  unix_addr.sa_family = AF_UNIX;
  EXPECT_EQ(kvr_addr_from_sockaddr(&unix_addr, sizeof(unix_addr), &addr), FAIL);
}

TEST(AddressTest, RangeForms) {
  const char *valid[] = {"10.0.0.0/8", "0.0.0.0/0", "1.2.3.4/32", "10.1.2.3/8", "2001:db8::/32", "::/0", "::1/128"};
  for (const char *text : valid) {
    kvr_range_t range;
    EXPECT_EQ(kvr_range_parse(text, &range), SUCCEED) << text;
  }
  // None of these could ever match, so none may load.
  const char *invalid[] = {"1.2.3.4/33", "::/129", "/8",          "10.0.0.0/x",  "10.0.0.0/",  "10.0.0.0",
                           "10.0.0.0/8/8", "10.0.0.0/ 8", "10.0.0.0/-1", "10.0.0.0/0008", "host/8",
                           "10.0/8",     "::ffff:0:0/96", "fe80::%eth0/64"};
  // The length is required, must be plain digits without padding and may not exceed 32 or 128. The
  // mapped range ::ffff:0:0/96 is refused because mapped peers are turned into IPv4 before they
  // are compared.
  for (const char *text : invalid) {
    kvr_range_t range;
    EXPECT_EQ(kvr_range_parse(text, &range), FAIL) << text;
  }
}

// IPv4 ranges hold IPv4 (and so mapped) peers only, IPv6 ranges native IPv6
// peers only, even at /0.
TEST(AddressTest, RangeMatches) {
  struct Case {
    const char *range;
    const char *peer;
    bool matches;
  } cases[] = {
      {"0.0.0.0/0", "203.0.113.9", true},         {"0.0.0.0/0", "::ffff:203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},                {"0.0.0.0/0", "::", false},
      {"::/0", "2001:db8::1", true},              {"::/0", "127.0.0.1", false},
      {"::/0", "::ffff:127.0.0.1", false},        {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},          {"10.0.0.0/8", "9.255.255.255", false},
      {"192.168.1.128/25", "192.168.1.128", true}, {"192.168.1.128/25", "192.168.1.127", false},
      {"1.2.3.4/32", "1.2.3.4", true},            {"1.2.3.4/32", "1.2.3.5", false},
      {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8::/32", "2001:db9::", false},     {"2001:db8::/32", "2001:db7:ffff::", false},
      {"fd00::/64", "fd00::4", true},             {"fd00::/64", "fd00:0:0:1::1", false},
      {"fd00::1/127", "fd00::", true},            {"fd00::1/127", "fd00::2", false},
      {"fd00::3/128", "fd00::3", true},           {"fd00::3/128", "fd00::2", false},
      {"fd00::3/128", "fd00::3:0", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.range) + " / " + c.peer);
    kvr_range_t range;
    kvr_addr_t peer;
    // Both texts must parse, so that a false result below means no match and not a bad table
    // entry.
    ASSERT_EQ(kvr_range_parse(c.range, &range), SUCCEED);
    ASSERT_EQ(kvr_addr_parse(c.peer, &peer), SUCCEED);
    EXPECT_EQ(kvr_range_match(&range, &peer), c.matches);
  }
}

TEST(AddressTest, ServerForms) {
  struct Case {
    const char *text;
    const char *host;  // null: refused
    unsigned short port;
  } cases[] = {
      {"server", "server", 10051},
      {"server:20051", "server", 20051},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"::1", "::1", 10051},
      {"2001:db8::10", "2001:db8::10", 10051},
      {"[::1]", "::1", 10051},
      {"[::1]:20051", "::1", 20051},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", 1},
      {"fe80::1%eth0", "fe80::1%eth0", 10051},
      {"[::1", nullptr, 0},
      {"::1]:10051", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"[::1]:65536", nullptr, 0},
      {"[::1]10051", nullptr, 0},
      {"[::1]:x", nullptr, 0},
      {"[host]", nullptr, 0},
      {"[1.2.3.4]", nullptr, 0},
      {"[]", nullptr, 0},
      {"::1:10051:x", nullptr, 0},
      {"server:", nullptr, 0},
      {"server:65536", nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char *host = nullptr;
    unsigned short port = 0;
    ASSERT_EQ(kvr_split_host_port(c.text, &host, &port, 10051), c.host != nullptr ? SUCCEED : FAIL);
    if (c.host == nullptr) {
      // A refusal must not hand out a host, since nobody would free it.
      EXPECT_EQ(host, nullptr);
      continue;
    }
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
    // The host is allocated for the caller, who releases it with free.
    free(host);
  }
}

// The zone of a link-local address becomes the interface index it names.
TEST(AddressTest, BindAddressOfAZone) {
  // The index of "lo" is asked from the system when the table is built; the number in %1 is taken
  // as the index itself.
  struct Case {
    const char *text;
    int expected;
    unsigned scope;  // expected scope id; 0 for none
  } cases[] = {
      {"fe80::1%lo", SUCCEED, if_nametoindex("lo")}, {"fe80::1%1", SUCCEED, 1}, {"::1", SUCCEED, 0},
      {"fe80::1%no-such-if", FAIL, 0},              {"1.2.3.4", FAIL, 0},      {"[::1]", FAIL, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage addr;
    socklen_t len;
    ASSERT_EQ(kvr_bind_sockaddr(c.text, AF_INET6, 10050, &addr, &len), c.expected);
    if (c.expected != SUCCEED) continue;
    // The storage is only read as an IPv6 address after the call has succeeded; before that it is
    // uninitialized.
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    // The port is stored in network byte order.
    EXPECT_EQ(ntohs(in6->sin6_port), 10050);
    EXPECT_EQ(in6->sin6_scope_id, c.scope);
  }
  // The family is also found for an address with a zone; 0 means that the text is no address, as
  // with the short form 127.1.
  EXPECT_EQ(kvr_addr_family("127.0.0.1"), AF_INET);
  EXPECT_EQ(kvr_addr_family("fe80::1%lo"), AF_INET6);
  EXPECT_EQ(kvr_addr_family("127.1"), 0);
}

TEST(AddressTest, SameHost) {
  EXPECT_TRUE(kvr_same_host("::1", "0:0::1"));
  EXPECT_TRUE(kvr_same_host("::ffff:127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(kvr_same_host("server", "server"));
  EXPECT_FALSE(kvr_same_host("::1", "::2"));
  EXPECT_FALSE(kvr_same_host("server", "Server2"));
  EXPECT_FALSE(kvr_same_host("localhost", "127.0.0.1"));
}

}  // namespace
