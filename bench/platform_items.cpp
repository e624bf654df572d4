// Passive throughput of the platform items against the cost floor of the
// protocol, in one run: the kernel-statistics items, the listen checks and
// the collector-served CPU utilisation, each as requests per second of the
// real agent (3 listeners) over those of a pre-forked server of the same
// protocol. Then net.tcp.listen again while 50 000 extra TCP connections are
// open on loopback (held by child processes of this benchmark, at most
// kConnectionsPerHolder each, and reset when they end), as latency of one
// client and as the ratio to the floor. For the items with a target it also
// prints what the agent adds to the floor's latency beside the cost of the
// key evaluated in this process and of reading its data files alone.
// usage: bench_platform_items [seconds-per-server-and-key] [clients]
#include <fcntl.h>
#include <poll.h>

#include "kvrsysinfo/sysinfo.h"
#include "passive_harness.h"

namespace {

constexpr double kKstatTarget = 0.8;
constexpr double kListenTarget = 0.5;
constexpr double kLoadedListenMs = 1.0;
constexpr int kExtraConnections = 50000;
// Two descriptors per connection must fit under a descriptor limit of 20000.
constexpr int kConnectionsPerHolder = 8400;
constexpr auto kHoldTimeout = std::chrono::seconds(60);

// A child that opens `count` connections to a listener of its own on
// loopback, accepts them, writes the number it holds to `report` and waits
// to be killed. Its client sides linger 0, so its end resets them instead of
// leaving TIME_WAIT sockets behind.
pid_t start_holder(int count, int report) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // A port of the kernel's choice: the holders are forked with one random
  // state and would all draw the same free port.
  int listener = bench::listen_on(0, 4096);
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
  int held = 0;
  linger reset{1, 0};
  for (auto deadline = bench::Clock::now() + kHoldTimeout; held < count && bench::Clock::now() < deadline;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || accept(listener, nullptr, nullptr) < 0) {
      close(fd);
      break;
    }
    held++;
  }
  if (write(report, &held, sizeof(held)) < 0) _exit(1);
  for (;;) pause();
}

// Starts the holders and returns them once each has reported; *held is the
// number of connections open.
std::vector<pid_t> hold_connections(int total, int *held) {
  std::vector<pid_t> pids;
  std::vector<int> reports;
  for (int left = total; left > 0; left -= kConnectionsPerHolder) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) break;
    pids.push_back(start_holder(std::min(left, kConnectionsPerHolder), p[1]));
    close(p[1]);
    reports.push_back(p[0]);
  }
  *held = 0;
  for (int fd : reports) {
    pollfd pfd{fd, POLLIN, 0};
    int n = 0;
    if (poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kHoldTimeout).count()) + 5000) == 1 &&
        read(fd, &n, sizeof(n)) == sizeof(n))
      *held += n;
    close(fd);
  }
  return pids;
}

// A UDP socket bound on loopback for net.udp.listen to find.
int bound_udp(unsigned short *port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = bench::loopback(0);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return -1;
  *port = ntohs(addr.sin_port);
  return fd;
}

struct key_target {
  std::string key;
  double target;  // 0: no target
  // The files that hold the item's data, read whole by the item.
  std::vector<std::string> sources;
};

// Median time of one call of f, in microseconds.
template <typename F>
double median_us(F f) {
  std::vector<double> us;
  for (int i = 0; i < 2000; i++) {
    auto t0 = bench::Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(bench::Clock::now() - t0).count());
  }
  return bench::median(us);
}

void read_whole(const std::string &path) {
  char buf[65536];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && read(fd, buf, sizeof(buf)) > 0) {
  }
  if (fd >= 0) close(fd);
}

// What the agent adds to the floor's latency for one key, beside the cost
// of evaluating the key in this process (no network) and, of that, the cost
// of reading the files that hold its data, which no request can avoid.
void print_costs(const key_target &k, const std::vector<bench::Result> &floor,
                 const std::vector<bench::Result> &agent) {
  std::vector<double> f, a;
  for (const bench::Result &r : floor) f.push_back(r.p50_us);
  for (const bench::Result &r : agent) a.push_back(r.p50_us);
  double evaluated = median_us([&k] {
    AGENT_RESULT result;
    init_result(&result);
    process(k.key.c_str(), 0, &result);
    free_result(&result);
  });
  double data = median_us([&k] {
    for (const std::string &path : k.sources) read_whole(path);
  });
  printf("%-28s agent adds %.1f us to the floor's p50; evaluated here %.1f us, its data files alone %.1f us\n",
         k.key.c_str(), bench::median(a) - bench::median(f), evaluated, data);
}

void print_verdict(double ratio, double target) {
  if (target > 0)
    printf(" target >= %.2f: %s\n", target, ratio >= target ? "met" : "MISSED");
  else
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  srand(static_cast<unsigned>(getpid()));
  signal(SIGPIPE, SIG_IGN);
  init_metrics();

  bench::RunningAgent agent(argv[0], bench::kListeners, "");
  if (!agent.started()) return 1;
  unsigned short udp_port = 0;
  int udp = bound_udp(&udp_port);
  if (udp < 0) return 1;
  unsigned short floor_port = bench::free_port();
  std::vector<pid_t> floor = bench::start_floor(floor_port);

  const std::string tcp_listen = "net.tcp.listen[" + std::to_string(agent.port()) + "]";
  std::vector<std::string> lo_files;
  for (const char *f : {"rx_bytes", "rx_packets", "rx_errors", "tx_bytes", "tx_packets", "tx_errors", "collisions"})
    lo_files.push_back(std::string("/sys/class/net/lo/statistics/") + f);
  const key_target keys[] = {
      {"system.uptime", kKstatTarget, {"/proc/stat"}},
      {"kernel.maxproc", kKstatTarget, {"/proc/sys/kernel/pid_max"}},
      {"system.cpu.switches", kKstatTarget, {"/proc/stat", "/proc/vmstat"}},
      {"system.swap.in[,count]", kKstatTarget, {"/proc/stat", "/proc/vmstat"}},
      {"vfs.dev.read[,operations]", kKstatTarget, {"/proc/diskstats"}},
      {"net.if.in[lo]", kKstatTarget, lo_files},
      {tcp_listen, kListenTarget, {}},
      {"net.udp.listen[" + std::to_string(udp_port) + "]", 0, {}},
      {"system.cpu.util[all,idle]", 0, {}},
  };
  printf("%d listeners each, %d clients, %.1f s per server and key in %d rounds\n", bench::kListeners, clients,
         seconds, bench::kRounds);
  for (const key_target &k : keys) {
    std::string answer;
    bench::request(agent.port(), bench::framed(k.key), &answer);
    printf("%-28s answers %s\n", k.key.c_str(), answer.c_str());
  }
  bench::print_header();
  for (const key_target &k : keys) {
    std::vector<bench::Result> floor_rounds, agent_rounds;
    double ratio = bench::compare(floor_port, agent.port(), k.key, clients, seconds, &floor_rounds, &agent_rounds);
    print_verdict(ratio, k.target);
    if (k.target > 0) print_costs(k, floor_rounds, agent_rounds);
  }

  int held = 0;
  auto t0 = bench::Clock::now();
  std::vector<pid_t> holders = hold_connections(kExtraConnections, &held);
  printf("\n%d extra TCP connections open on loopback (%.1f s to open)\n", held,
         std::chrono::duration<double>(bench::Clock::now() - t0).count());
  bench::Result one = bench::drive(agent.port(), tcp_listen, 1, seconds / bench::kRounds);
  double ms = one.p50_us / 1000.0;
  printf("%-28s one client: %.3f ms per request (p50), %.3f ms (p99); target < %.1f ms: %s\n", tcp_listen.c_str(),
         ms, one.p99_us / 1000.0, kLoadedListenMs, ms < kLoadedListenMs && one.failures == 0 ? "met" : "MISSED");
  print_verdict(bench::compare(floor_port, agent.port(), tcp_listen, clients, seconds), kListenTarget);
  bench::stop_children(holders);

  close(udp);
  bench::stop_children(floor);
  return 0;
}
