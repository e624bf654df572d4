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
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "agent_run.h"

namespace bench {

using Clock = std::chrono::steady_clock;
inline constexpr int kListeners = 3;
inline constexpr int kRounds = 5;

// One connection of a server: reads the request and answers; the caller
// closes the descriptor.
using ServeFn = std::function<void(int fd)>;

// kListeners processes serving every connection with `serve`.
inline std::vector<pid_t> start_serving(unsigned short port, const ServeFn &serve) {
  int fd = listen_on(port);
  std::vector<pid_t> pids;
  for (int i = 0; i < kListeners; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c == -1) continue;
        serve(c);
        close(c);
      }
    }
    pids.push_back(pid);
  }
  close(fd);
  return pids;
}

// The floor: kListeners processes answering `answer` framed to every
// connection, after calling `work` (when given) for each request.
inline std::vector<pid_t> start_floor(unsigned short port, const std::string &answer_data = "1",
                                      const std::function<void()> &work = {}) {
  const std::string answer = framed(answer_data);
  return start_serving(port, [answer, work](int c) {
    char buf[2048];
    if (read(c, buf, sizeof(buf)) > 0) {
      if (work) work();
      if (write(c, answer.data(), answer.size()) < 0) {
      }
    }
  });
}

inline void stop_children(const std::vector<pid_t> &pids) {
  for (pid_t p : pids) kill(p, SIGKILL);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
}

struct Result {
  double rps, p50_us, p99_us;
  long failures;
};

// One request to a server: true when a full answer came back.
using RequestFn = std::function<bool(unsigned short port, const std::string &payload)>;

inline bool plain_request(unsigned short port, const std::string &payload) { return request(port, payload); }

inline Result drive(unsigned short port, const std::string &key, int clients, double seconds,
                    const RequestFn &one = plain_request) {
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
        if (!one(port, payload)) failures++;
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

// One server of a comparison.
struct Server {
  std::string name;
  unsigned short port;
};

// kRounds rounds in which every server takes its turn with one key; the
// rounds of each server, in the order given.
inline std::vector<std::vector<Result>> rounds(const std::vector<Server> &servers, const std::string &key,
                                               int clients, double seconds, const RequestFn &one = plain_request) {
  std::vector<std::vector<Result>> out(servers.size());
  for (int r = 0; r < kRounds; r++)
    for (size_t i = 0; i < servers.size(); i++)
      out[i].push_back(drive(servers[i].port, key, clients, seconds / kRounds, one));
  return out;
}

// The median over the rounds of a's throughput over b's, with its range.
struct Ratio {
  double median, low, high;
};
inline Ratio ratio(const std::vector<Result> &a, const std::vector<Result> &b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) r.push_back(b[i].rps > 0 ? a[i].rps / b[i].rps : 0.0);
  return {median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end())};
}

inline void print_ratio(const std::string &key, const char *what, const Ratio &r) {
  printf("%-28s %s throughput ratio: %.2f (median of %d rounds, %.2f to %.2f)", key.c_str(), what, r.median,
         kRounds, r.low, r.high);
}

// The floor and the agent (and, when given, a baseline agent) in kRounds
// alternating rounds of one key; prints each server and returns the median
// of the rounds' agent/floor ratios, with the rounds of each server in
// *floor and *agent when asked. The baseline's own ratio line ends in a
// line end; the agent's is left open for the caller's verdict. `one` makes
// each request (plain by default).
inline double compare(unsigned short floor_port, unsigned short agent_port, const std::string &key, int clients,
                      double seconds, std::vector<Result> *floor = nullptr, std::vector<Result> *agent = nullptr,
                      unsigned short base_port = 0, const RequestFn &one = plain_request) {
  std::vector<Server> servers = {{"floor", floor_port}, {"agent", agent_port}};
  if (base_port != 0) servers.push_back({"base", base_port});
  std::vector<std::vector<Result>> r = rounds(servers, key, clients, seconds, one);
  for (size_t i = 0; i < servers.size(); i++) print_result(key.c_str(), servers[i].name.c_str(), r[i]);
  if (floor != nullptr) *floor = r[0];
  if (agent != nullptr) *agent = r[1];
  if (base_port != 0) {
    print_ratio(key, "base/floor", ratio(r[2], r[0]));
    printf("\n");
  }
  Ratio agent_ratio = ratio(r[1], r[0]);
  print_ratio(key, "agent/floor", agent_ratio);
  return agent_ratio.median;
}

}  // namespace bench
