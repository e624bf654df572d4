// What the passive benchmarks share: a real agent started on a free port of
// its own folder, the cost floor of the protocol (a pre-forked server of the
// same size that accepts, reads the request, answers a framed "1" and
// closes), the client threads that drive either, and the rounds in which the
// two take turns so that a change in the machine's other load hits both
// alike. Header-only: each benchmark is one program.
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

namespace bench {

using Clock = std::chrono::steady_clock;
inline constexpr int kListeners = 3;
inline constexpr int kRounds = 5;
inline constexpr unsigned char kHeader[] = {'K', 'V', 'R', 'D', 1};

inline std::string framed(const std::string &data) {
  std::string out(reinterpret_cast<const char *>(kHeader), 5);
  for (int i = 0; i < 8; i++) out += static_cast<char>(static_cast<uint64_t>(data.size()) >> (8 * i));
  return out + data;
}

inline sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

inline int listen_on(unsigned short port, int backlog = 128) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port below the ephemeral range that nothing listens on now.
inline unsigned short free_port() {
  for (;;) {
    unsigned short port = static_cast<unsigned short>(10000 + rand() % 22000);
    int fd = listen_on(port);
    if (fd != -1) {
      close(fd);
      return port;
    }
  }
}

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

// One request; stores the answer's data in *answer when asked and returns
// false when no full answer came back.
inline bool request(unsigned short port, const std::string &payload, std::string *answer = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (got.size() <= 13) return false;
  if (answer != nullptr) *answer = got.substr(13);
  return true;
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

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

// The real agent of this build (../kavrel_zudora beside bench/), with
// kListeners listeners on a free port, its files in a folder of its own
// under /tmp; stopped and removed when it leaves scope.
class agent_run {
 public:
  explicit agent_run(const char *argv0) {
    char dir[] = "/tmp/bench_passive.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::string agent = argv0;
    agent = agent.substr(0, agent.rfind('/') + 1) + "../kavrel_zudora";
    port_ = free_port();
    std::string conf = dir_ + "/kavrel_zudora.conf", pidfile = dir_ + "/agent.pid";
    {
      std::ofstream out(conf);
      out << "ListenPort=" << port_ << "\nServer=127.0.0.1\nAllowRoot=1\nStartAgents=" << kListeners
          << "\nPidFile=" << pidfile << "\nLogFile=" << dir_ << "/agent.log\n";
    }
    if (std::system((agent + " -c " + conf).c_str()) != 0) return;
    for (int i = 0; i < 100 && pid_ == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(pidfile);
      in >> pid_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~agent_run() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && kill(pid_, 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  agent_run(const agent_run &) = delete;
  agent_run &operator=(const agent_run &) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }

 private:
  std::string dir_;
  unsigned short port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace bench
