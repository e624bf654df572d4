// What the passive throughput benchmarks share beside agent_run.h: the cost
// floor of the protocol (a pre-forked server of the agent's size that
// accepts, reads the request, answers a framed "1" and closes), the client
// threads that drive either server, and the rounds in which the two take
// turns so that a change in the machine's other load hits both alike.
// Header-only: each benchmark is one program.
#pragma once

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

namespace bench {

using Clock = std::chrono::steady_clock;
inline constexpr int kListeners = 3;
inline constexpr int kRounds = 5;

// The floor: kListeners processes answering a framed "1" to every connection.
inline std::vector<pid_t> start_floor(unsigned short port) {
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

inline void stop_children(const std::vector<pid_t> &pids) {
  for (pid_t p : pids) kill(p, SIGKILL);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
}

struct Result {
  double rps, p50_us, p99_us;
  long failures;
};

inline Result drive(unsigned short port, const std::string &key, int clients, double seconds) {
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

// Prints the rounds of one server: mean requests per second, median p50 and
// p99 latencies, and the failures summed.
inline void print_result(const char *key, const char *server, const std::vector<Result> &rounds) {
  std::vector<double> rps, p50, p99;
  long failures = 0;
  for (const Result &r : rounds) {
    rps.push_back(r.rps);
    p50.push_back(r.p50_us);
    p99.push_back(r.p99_us);
    failures += r.failures;
  }
  double mean = std::accumulate(rps.begin(), rps.end(), 0.0) / static_cast<double>(rps.size());
  printf("%-28s %-6s %10.0f %10.1f %10.1f %8ld\n", key, server, mean, median(p50), median(p99), failures);
}

inline void print_header() {
  printf("%-28s %-6s %10s %10s %10s %8s\n", "key", "server", "req/s", "p50 us", "p99 us", "failed");
}

// The floor and the agent in kRounds alternating rounds of one key; prints
// both and returns the median of the rounds' agent/floor ratios, with the
// rounds of each server in *floor and *agent when asked.
inline double compare(unsigned short floor_port, unsigned short agent_port, const std::string &key, int clients,
                      double seconds, std::vector<Result> *floor = nullptr, std::vector<Result> *agent = nullptr) {
  std::vector<Result> f, a;
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; r++) {
    f.push_back(drive(floor_port, key, clients, seconds / kRounds));
    a.push_back(drive(agent_port, key, clients, seconds / kRounds));
    ratios.push_back(f.back().rps > 0 ? a.back().rps / f.back().rps : 0.0);
  }
  print_result(key.c_str(), "floor", f);
  print_result(key.c_str(), "agent", a);
  if (floor != nullptr) *floor = f;
  if (agent != nullptr) *agent = a;
  printf("%-28s agent/floor throughput ratio: %.2f (median of %d rounds, %.2f to %.2f)", key.c_str(),
         median(ratios), kRounds, *std::min_element(ratios.begin(), ratios.end()),
         *std::max_element(ratios.begin(), ratios.end()));
  return median(ratios);
}

}  // namespace bench
