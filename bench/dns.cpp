// net.dns through the real daemon (3 listeners) against nsd on a loopback
// address of its own, beside a minimal resolver client that makes the same
// query to the same server: a fresh UDP socket, one datagram out, one in, as
// the agent's resolver does per query. agent.ping gives the floor of the
// passive protocol in the same run. Both take turns in short rounds.
// usage: bench_dns [seconds-per-server] [clients]   (needs /usr/sbin/nsd)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kListeners = 3;
constexpr int kRounds = 5;
constexpr const char *kZone = "bench.test";
constexpr const char *kHost = "host.bench.test";

sockaddr_in dns_server(const std::string &ip) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

bool port53_free(const std::string &ip) {
  sockaddr_in addr = dns_server(ip);
  bool free = true;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    free = free && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
  }
  return free;
}

// An A query for `name` with recursion wanted, as the resolver builds it.
std::string a_query(const char *name, uint16_t id) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string n = name;
  size_t start = 0;
  while (start < n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    q += static_cast<char>(dot - start);
    q += n.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

// One exchange of the minimal client; true for an answer with records.
bool client_query(const sockaddr_in &server, uint16_t id) {
  std::string q = a_query(kHost, id);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unsigned char answer[512];
  ssize_t n = -1;
  pollfd pfd{fd, POLLIN, 0};
  if (connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof(server)) == 0 &&
      send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size()) && poll(&pfd, 1, 1000) == 1)
    n = recv(fd, answer, sizeof(answer), 0);
  close(fd);
  return n >= 12 && answer[0] == (id >> 8) && answer[1] == (id & 0xFF) && (answer[3] & 0x0F) == 0 &&
         (answer[6] | answer[7]) != 0;
}

// nsd with a one-name zone on a free 127.53.x.y:53, stopped by its pid.
class Nsd {
 public:
  Nsd() {
    if (mkdtemp(dir_) == nullptr) return;
    for (int attempt = 0; attempt < 50 && pid_ == 0; attempt++) {
      ip_ = "127.53." + std::to_string(rand() % 256) + "." + std::to_string(1 + rand() % 254);
      if (port53_free(ip_)) start();
    }
  }
  ~Nsd() { bench::stop_server(pid_, dir_); }
  bool started() const { return pid_ != 0; }
  const std::string &ip() const { return ip_; }

 private:
  void start() {
    std::string d = dir_;
    std::ofstream(d + "/bench.zone") << "$ORIGIN " << kZone << ".\n$TTL 3600\n"
                                     << "@ IN SOA ns1 hostmaster 1 7200 3600 1209600 300\n@ IN NS ns1\n"
                                     << "ns1 IN A 127.0.0.1\nhost IN A 192.0.2.1\n";
    std::ofstream(d + "/nsd.conf") << "server:\n  ip-address: " << ip_ << "\n  port: 53\n  do-ip6: no\n"
                                   << "  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" << d << "\"\n"
                                   << "  pidfile: \"" << d << "/nsd.pid\"\n  database: \"\"\n"
                                   << "  zonelistfile: \"" << d << "/zone.list\"\n  xfrdfile: \"" << d
                                   << "/xfrd.state\"\n  xfrdir: \"" << d << "\"\n  logfile: \"" << d
                                   << "/nsd.log\"\n  server-count: 1\n  verbosity: 0\n  rrl-ratelimit: 0\n"
                                   << "remote-control:\n  control-enable: no\n"
                                   << "zone:\n  name: \"" << kZone << "\"\n  zonefile: \"bench.zone\"\n";
    if (std::system(("/usr/sbin/nsd -c " + d + "/nsd.conf").c_str()) != 0) return;
    sockaddr_in server = dns_server(ip_);
    pid_t pid = 0;
    for (int i = 0; i < 100; i++) {
      std::ifstream(d + "/nsd.pid") >> pid;
      if (pid != 0 && client_query(server, 1)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid != 0) kill(pid, SIGTERM);  // another server took the address meanwhile
  }

  char dir_[32] = "/tmp/bench_nsd.XXXXXX";
  std::string ip_;
  pid_t pid_ = 0;
};

struct Round {
  double rps;
  long failures;
};

// Runs `one` from `clients` threads for `seconds` (and at most 200000 times
// per thread); `one` returns false for a failed exchange.
Round drive(const std::function<bool(int, int)> &one, int clients, double seconds) {
  std::atomic<long> done{0}, failures{0};
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200000 && Clock::now() < deadline; i++) {
        if (!one(t, i)) failures++;
        done++;
      }
    });
  for (auto &th : threads) th.join();
  return {static_cast<double>(done) / seconds, failures};
}

void print_rounds(const char *what, const std::vector<Round> &rounds) {
  std::vector<double> rps;
  long failures = 0;
  for (const Round &r : rounds) {
    rps.push_back(r.rps);
    failures += r.failures;
  }
  printf("%-40s %10.0f %8ld\n", what, bench::median(rps), failures);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  srand(static_cast<unsigned>(getpid()));
  signal(SIGPIPE, SIG_IGN);

  Nsd nsd;
  if (!nsd.started()) {
    fprintf(stderr, "nsd did not start (is /usr/sbin/nsd installed?)\n");
    return 1;
  }
  // Timeout is the default; the configured resolvers are never asked.
  bench::RunningAgent agent(argv[0], kListeners, "");
  if (!agent.started()) return 1;

  const sockaddr_in server = dns_server(nsd.ip());
  const std::string dns_key = bench::framed("net.dns[" + nsd.ip() + "," + kHost + ",A]");
  const std::string ping_key = bench::framed("agent.ping");
  auto client = [&](int t, int i) { return client_query(server, static_cast<uint16_t>(t * 50000 + i)); };
  auto via_agent = [&](int, int) {
    std::string answer;
    return bench::request(agent.port(), dns_key, &answer) && answer == "1";
  };
  auto ping = [&](int, int) { return bench::request(agent.port(), ping_key); };

  printf("nsd on %s, %d listeners, %d clients, %.1f s per exchange in %d rounds\n", nsd.ip().c_str(),
         kListeners, clients, seconds, kRounds);
  printf("%-40s %10s %8s\n", "exchange", "req/s", "failed");
  std::vector<Round> c, a, p;
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; r++) {
    c.push_back(drive(client, clients, seconds / kRounds));
    a.push_back(drive(via_agent, clients, seconds / kRounds));
    p.push_back(drive(ping, clients, seconds / kRounds));
    ratios.push_back(c.back().rps > 0 ? a.back().rps / c.back().rps : 0.0);
  }
  print_rounds("minimal resolver client -> nsd", c);
  print_rounds("net.dns through the agent -> nsd", a);
  print_rounds("agent.ping through the agent", p);
  printf("net.dns agent/client throughput ratio: %.2f (median of %d rounds, %.2f to %.2f)\n",
         bench::median(ratios), kRounds, *std::min_element(ratios.begin(), ratios.end()),
         *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
