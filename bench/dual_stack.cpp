// The passive path over IPv6: agent.ping over ::1 beside the cost floor
// over ::1, and over 127.0.0.1 beside the floor there, in the same run (the
// agent listens on one :: socket for both families, so its IPv4 peers come
// mapped). Then the allowed-server check's cost per connection, in
// microseconds, for a one-address list against lists of 100 ranges.
// usage: bench_dual_stack [seconds-per-server-and-family] [clients]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvrcommon/codes.h"
#include "kvrcomms/comms.h"
#include "passive_harness.h"

namespace {

constexpr int kChecks = 20000;

// Agent and floor over one family; prints their figures and ratio.
void compare_family(const char *argv0, int family, int clients, double seconds) {
  bench::loopback_family = family;
  // No ListenIP: the agent's one :: socket, as a default agent runs.
  bench::RunningAgent agent(argv0, bench::kListeners, "Server=127.0.0.1,::1\n");
  if (!agent.started()) return;
  unsigned short floor_port = bench::free_port();
  std::vector<pid_t> floor = bench::start_floor(floor_port);
  printf("over %s:\n", family == AF_INET6 ? "::1" : "127.0.0.1");
  bench::compare(floor_port, agent.port(), "agent.ping", clients, seconds);
  printf(" (target >= 0.90)\n");
  bench::stop_children(floor);
}

// An accepted connection from `source` to a listener on `listen_ip`.
struct Accepted {
  kvr_sock_t server{};
  int client = -1;
  bool ok = false;

  Accepted(const char *listen_ip, int family, const char *source) {
    if (kvr_tcp_listen(&server, listen_ip, 0) != SUCCEED) return;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    getsockname(server.sockets[0], reinterpret_cast<sockaddr *>(&addr), &len);
    client = socket(family, SOCK_STREAM, 0);
    sockaddr_storage dst = addr;
    if (family == AF_INET6) {
      inet_pton(AF_INET6, source, &reinterpret_cast<sockaddr_in6 *>(&dst)->sin6_addr);
    } else {
      // A v4 client of the :: socket: connect to its port on 127.0.0.1.
      sockaddr_in v4 = bench::loopback(ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port));
      memcpy(&dst, &v4, sizeof(v4));
      len = sizeof(v4);
    }
    ok = connect(client, reinterpret_cast<sockaddr *>(&dst), len) == 0 && kvr_tcp_accept(&server) == SUCCEED;
  }
  ~Accepted() {
    kvr_tcp_close(&server);
    if (client != -1) close(client);
    for (int i = 0; i < server.num_socks; i++) close(server.sockets[i]);
  }
};

// Microseconds per kvr_tcp_check_security call of `list` on the connection.
double check_cost(Accepted *conn, const std::string &list, int expected) {
  auto start = bench::Clock::now();
  int mismatches = 0;
  for (int i = 0; i < kChecks; i++)
    if (kvr_tcp_check_security(&conn->server, list.c_str(), 0) != expected) mismatches++;
  double us = std::chrono::duration<double, std::micro>(bench::Clock::now() - start).count() / kChecks;
  if (mismatches != 0) printf("  (%d checks gave the wrong answer)\n", mismatches);
  return us;
}

// 99 ranges that do not hold the peer, then `last`.
std::string hundred_ranges(bool ip6, const std::string &last) {
  std::string list;
  for (int i = 0; i < 99; i++)
    list += ip6 ? "2001:db8:" + std::to_string(i) + "::/48," : "10." + std::to_string(i) + ".0.0/16,";
  return list + last;
}

void server_check_costs() {
  printf("Server check, microseconds per connection (%d checks each):\n", kChecks);
  printf("%-44s %10s %10s\n", "list", "peer", "us");
  Accepted v4("::", AF_INET, "127.0.0.1"), v6("::", AF_INET6, "::1");
  if (!v4.ok || !v6.ok) {
    printf("  cannot connect: %s\n", kvr_tcp_strerror());
    return;
  }
  struct Row {
    const char *name;
    Accepted *conn;
    const char *peer;
    std::string list;
    int expected;
  } rows[] = {
      {"127.0.0.1 (baseline)", &v4, "mapped v4", "127.0.0.1", SUCCEED},
      {"100 IPv4 ranges, last holds the peer", &v4, "mapped v4", hundred_ranges(false, "127.0.0.0/8"), SUCCEED},
      {"100 IPv4 ranges, none holds the peer", &v4, "mapped v4", hundred_ranges(false, "11.0.0.0/8"), FAIL},
      {"::1 (baseline)", &v6, "::1", "::1", SUCCEED},
      {"100 IPv6 ranges, last holds the peer", &v6, "::1", hundred_ranges(true, "::1/128"), SUCCEED},
  };
  double baseline = 0;
  for (const Row &row : rows) {
    double us = check_cost(row.conn, row.list, row.expected);
    if (std::string(row.name).find("baseline") != std::string::npos) baseline = us;
    printf("%-44s %10s %10.2f  (%.1fx the baseline)\n", row.name, row.peer, us, baseline > 0 ? us / baseline : 0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  auto [seconds, clients] = bench::start_run(argc, argv);
  printf("%d listeners each, %d clients, %.1f s per server and family in %d rounds\n", bench::kListeners, clients,
         seconds, bench::kRounds);
  bench::print_header();
  compare_family(argv[0], AF_INET6, clients, seconds);
  compare_family(argv[0], AF_INET, clients, seconds);
  server_check_costs();
  return 0;
}
