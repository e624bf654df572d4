// Passive-check throughput and latency of the real agent (3 listeners)
// against the cost floor of the protocol: a pre-forked server of the same
// size that accepts, reads the request, answers a framed "1" and closes.
// Both are driven by the same client threads in the same run.
// usage: bench_passive [seconds-per-server-and-key] [clients]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"

namespace {

using bench::framed;
using bench::free_port;
using bench::listen_on;
using bench::median;
using bench::request;
using Clock = std::chrono::steady_clock;
constexpr int kListeners = 3;

// The floor: kListeners processes answering a framed "1" to every connection.
std::vector<pid_t> start_floor(unsigned short port) {
  int fd = listen_on(port);
  std::vector<pid_t> pids;
  const std::string answer = framed("1");
  for (int i = 0; i < kListeners; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      char buf[2048];
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c == -1) continue;
        if (read(c, buf, sizeof(buf)) > 0 && write(c, answer.data(), answer.size()) < 0) {
        }
        close(c);
      }
    }
    pids.push_back(pid);
  }
  close(fd);
  return pids;
}

struct Result {
  double rps, p50_us, p99_us;
  long failures;
};

Result drive(unsigned short port, const std::string &key, int clients, double seconds) {
  const std::string payload = framed(key);
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<long> failures{0};
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; t++) {
    threads.emplace_back([&, t] {
      // Bounded in count as well as in time.
      for (int i = 0; i < 200000 && Clock::now() < deadline; i++) {
        auto start = Clock::now();
        if (!request(port, payload)) failures++;
        lat[static_cast<size_t>(t)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto &th : threads) th.join();
  std::vector<double> all;
  for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) return {0, 0, 0, failures};
  return {static_cast<double>(all.size()) / seconds, all[all.size() / 2], all[all.size() * 99 / 100],
          failures};
}

constexpr int kRounds = 5;

// Prints the rounds of one server: mean requests per second, median p50 and
// p99 latencies, and the failures summed.
void print_result(const char *key, const char *server, const std::vector<Result> &rounds) {
  std::vector<double> rps, p50, p99;
  long failures = 0;
  for (const Result &r : rounds) {
    rps.push_back(r.rps);
    p50.push_back(r.p50_us);
    p99.push_back(r.p99_us);
    failures += r.failures;
  }
  double mean = std::accumulate(rps.begin(), rps.end(), 0.0) / static_cast<double>(rps.size());
  printf("%-18s %-6s %10.0f %10.1f %10.1f %8ld\n", key, server, mean, median(p50), median(p99), failures);
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::vector<pid_t> agent_processes(pid_t main_pid) {
  std::vector<pid_t> pids{main_pid};
  std::string list;
  std::ifstream in("/proc/" + std::to_string(main_pid) + "/task/" + std::to_string(main_pid) + "/children");
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  srand(static_cast<unsigned>(getpid()));
  signal(SIGPIPE, SIG_IGN);

  bench::RunningAgent agent(argv[0], kListeners, "");
  if (!agent.started()) return 1;
  unsigned short agent_port = agent.port();
  pid_t agent_pid = agent.pid();
  unsigned short floor_port = free_port();
  std::vector<pid_t> floor = start_floor(floor_port);

  printf("%d listeners each, %d clients, %.1f s per server and key in %d rounds\n", kListeners, clients,
         seconds, kRounds);
  printf("%-18s %-6s %10s %10s %10s %8s\n", "key", "server", "req/s", "p50 us", "p99 us", "failed");
  // The two servers take turns in short rounds, so that a change in the
  // machine's other load hits both alike; the ratio is the median of the
  // rounds' ratios.
  for (const char *key : {"agent.ping", "system.localtime"}) {
    std::vector<Result> f, a;
    std::vector<double> ratios;
    for (int r = 0; r < kRounds; r++) {
      f.push_back(drive(floor_port, key, clients, seconds / kRounds));
      a.push_back(drive(agent_port, key, clients, seconds / kRounds));
      ratios.push_back(f.back().rps > 0 ? a.back().rps / f.back().rps : 0.0);
    }
    print_result(key, "floor", f);
    print_result(key, "agent", a);
    printf("%-18s agent/floor throughput ratio: %.2f (median of %d rounds, %.2f to %.2f)%s\n", key,
           median(ratios), kRounds, *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()),
           std::strcmp(key, "agent.ping") == 0 ? " (target >= 0.90)" : "");
  }
  long total = 0;
  for (pid_t p : agent_processes(agent_pid)) {
    long kb = rss_kb(p);
    total += kb;
    printf("agent process %d: RSS %ld KiB\n", p, kb);
  }
  printf("agent RSS total: %ld KiB\n", total);

  for (pid_t p : floor) kill(p, SIGKILL);
  for (pid_t p : floor) waitpid(p, nullptr, 0);
  return 0;
}
