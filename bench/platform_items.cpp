// Passive throughput of the platform items against the cost floor of the
// protocol, in one run: the kernel-statistics items, the listen checks and
// the collector-served CPU utilisation, each as requests per second of the
// real agent (3 listeners) over those of a pre-forked server of the same
// protocol. Then net.tcp.listen again while 50 000 extra TCP connections are
// open on loopback (held by child processes of this benchmark, at most
// kConnectionsPerHolder each, and reset when they end), as latency of one
// client and as the ratio to the floor. Each kernel-statistics item is also
// measured against a second, data floor that reads the item's kernel sources
// (or makes its netlink request) per request and answers the agent's bytes,
// so that the ratio to it is the agent's own share. For the items with a
// target it also prints what the agent adds to the floor's latency beside
// the cost of the key evaluated in this process and of its sources alone.
// With BENCH_BASE_AGENT naming another build's daemon, that one takes its
// turn in the same rounds.
// usage: bench_platform_items [seconds-per-server-and-key] [clients]
#include <fcntl.h>
#include <poll.h>

#include <memory>

#include "kvrplatform/link_stats.h"
#include "kvrplatform/text.h"
#include "kvrsysinfo/sysinfo.h"
#include "passive_harness.h"

namespace {

constexpr double kKstatTarget = 0.8;
// The agent's own share of a kernel-statistics request at most a tenth;
// net.if.in[lo] also against the plain floor.
constexpr double kDataFloorTarget = 0.9;
constexpr double kNetFloorTarget = 0.7;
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

// What one request of an item reads from the kernel, as the agent reads it
// on this host and through the agent's own readers, so that the buffer
// sizes and the calls are the agent's: kernel files whole (through
// descriptors kept open, from offset 0), names tested, and the
// routing-netlink request for one interface.
struct data_sources {
  std::vector<std::string> files;
  std::vector<std::string> names;
  std::string link;  // interface asked over netlink, or empty
};

struct key_target {
  std::string key;
  double target;  // 0: no target
  data_sources sources;
};

// Reads every source of one request; the files are opened by the first
// read in the process that reads (each floor process keeps its own).
void read_sources(const data_sources &src) {
  static kvr_text_buf text;
  for (const std::string &f : src.files) kvr_text_read_kept(f.c_str(), &text);
  for (const std::string &n : src.names) access(n.c_str(), F_OK);
  kvr_link_counters counters;
  if (!src.link.empty()) kvr_link_counters_get(src.link.c_str(), &counters);
}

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
  double data = median_us([&k] { read_sources(k.sources); });
  printf("%-28s agent adds %.1f us to the floor's p50; evaluated here %.1f us, its data sources alone %.1f us\n",
         k.key.c_str(), bench::median(a) - bench::median(f), evaluated, data);
}

void print_verdict(double ratio, double target) {
  if (target > 0)
    printf(" target >= %.2f: %s\n", target, ratio >= target ? "met" : "MISSED");
  else
    printf("\n");
}

// One kernel-statistics item against both floors, in the same rounds: the
// plain floor, the data floor (a pre-forked server that reads the item's
// sources for every request and answers the agent's bytes), the agent and,
// when given, the baseline agent. The agent's share of a request is what it
// costs beyond the data floor.
void compare_with_data_floor(unsigned short floor_port, const bench::RunningAgent &agent,
                             const bench::RunningAgent *base, const key_target &k, int clients, double seconds) {
  std::string answer;
  bench::request(agent.port(), bench::framed(k.key), &answer);
  unsigned short data_port = bench::free_port();
  std::vector<pid_t> data_floor = bench::start_floor(data_port, answer, [&k] { read_sources(k.sources); });
  std::vector<bench::Server> servers = {{"floor", floor_port}, {"data", data_port}, {"agent", agent.port()}};
  if (base != nullptr) servers.push_back({"base", base->port()});
  std::vector<std::vector<bench::Result>> r = bench::rounds(servers, k.key, clients, seconds);
  bench::stop_children(data_floor);
  for (size_t i = 0; i < servers.size(); i++) bench::print_result(k.key.c_str(), servers[i].name.c_str(), r[i]);
  if (base != nullptr) {
    bench::print_ratio(k.key, "base/floor", bench::ratio(r[3], r[0]));
    printf("\n");
    bench::print_ratio(k.key, "base/data floor", bench::ratio(r[3], r[1]));
    printf("\n");
  }
  bench::Ratio plain = bench::ratio(r[2], r[0]);
  bench::print_ratio(k.key, "agent/floor", plain);
  print_verdict(plain.median, k.key == "net.if.in[lo]" ? kNetFloorTarget : 0);
  bench::Ratio data = bench::ratio(r[2], r[1]);
  bench::print_ratio(k.key, "agent/data floor", data);
  print_verdict(data.median, kDataFloorTarget);
  print_costs(k, r[0], r[2]);
}

}  // namespace

int main(int argc, char **argv) {
  auto [seconds, clients] = bench::start_run(argc, argv);
  init_metrics();

  bench::RunningAgent agent(argv[0], bench::kListeners, "");
  if (!agent.started()) return 1;
  std::unique_ptr<bench::RunningAgent> base;
  if (bench::base_program() != nullptr) {
    base = std::make_unique<bench::RunningAgent>(argv[0], bench::kListeners, "", bench::base_program());
    if (!base->started()) return 1;
    printf("base: %s\n", bench::base_program());
  }
  unsigned short udp_port = 0;
  int udp = bound_udp(&udp_port);
  if (udp < 0) return 1;
  unsigned short floor_port = bench::free_port();
  std::vector<pid_t> floor = bench::start_floor(floor_port);

  const std::string tcp_listen = "net.tcp.listen[" + std::to_string(agent.port()) + "]";
  // The items that reach a processor record, and the uptime for the
  // processor count of its record, learn the processors on line from their
  // list.
  const std::string online = "/sys/devices/system/cpu/online";
  const key_target keys[] = {
      {"system.uptime", kKstatTarget, {{online}, {}, ""}},
      {"kernel.maxproc", kKstatTarget, {{"/proc/sys/kernel/pid_max"}, {}, ""}},
      {"system.cpu.switches", kKstatTarget, {{online, "/proc/stat"}, {}, ""}},
      {"system.swap.in[,count]", kKstatTarget, {{online, "/proc/stat", "/proc/vmstat"}, {}, ""}},
      {"vfs.dev.read[,operations]", kKstatTarget, {{"/proc/diskstats"}, {}, ""}},
      {"net.if.in[lo]", kKstatTarget, {{}, {"/sys/class/block/lo"}, "lo"}},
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
    if (k.target == kKstatTarget) {
      compare_with_data_floor(floor_port, agent, base.get(), k, clients, seconds);
      continue;
    }
    std::vector<bench::Result> floor_rounds, agent_rounds;
    double ratio = bench::compare(floor_port, agent.port(), k.key, clients, seconds, &floor_rounds, &agent_rounds,
                                  base ? base->port() : 0);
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
