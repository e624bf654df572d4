// What the benchmarks that drive the real daemon share: a free loopback port,
// the framed passive request, starting the daemon of the same build with a
// configuration of its own in a temporary folder and stopping it, its
// processes and their memory figures, and the median of a set of figures.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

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

// The family of the loopback address that listen_on and request use:
// 127.0.0.1, or ::1 for a benchmark that sets AF_INET6.
inline int loopback_family = AF_INET;

inline sockaddr_storage loopback_address(unsigned short port, socklen_t *len) {
  sockaddr_storage storage{};
  if (loopback_family == AF_INET6) {
    auto *addr = reinterpret_cast<sockaddr_in6 *>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(port);
    addr->sin6_addr = in6addr_loopback;
    *len = sizeof(*addr);
  } else {
    *reinterpret_cast<sockaddr_in *>(&storage) = loopback(port);
    *len = sizeof(sockaddr_in);
  }
  return storage;
}

inline int listen_on(unsigned short port, int backlog = 128) {
  int fd = socket(loopback_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  socklen_t len;
  sockaddr_storage addr = loopback_address(port, &len);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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

// One passive request; stores the answer's data in *answer (when given) and
// returns false when no full answer came back.
inline bool request(unsigned short port, const std::string &payload, std::string *answer = nullptr) {
  int fd = socket(loopback_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage addr = loopback_address(port, &len);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
      write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (answer != nullptr && reply.size() > 13) *answer = reply.substr(13);
  return reply.size() > 13;
}

// Sends SIGTERM to a server started for a benchmark (when pid is not 0),
// waits up to 5 s for it to go and removes its folder.
inline void stop_server(pid_t pid, const char *dir) {
  if (pid != 0) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && kill(pid, 0) == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::system((std::string("rm -rf ") + dir).c_str());
}

// The daemon of this build (../kavrel_zudora beside the benchmark), run with
// its own configuration in a temporary folder; stopped and cleaned up when
// the object goes.
class RunningAgent {
 public:
  // `settings`: extra configuration lines, each ending in "\n"; `program`:
  // another build's daemon to run instead (null: this build's).
  RunningAgent(const char *argv0, int listeners, const std::string &settings, const char *program = nullptr) {
    if (mkdtemp(dir_) == nullptr) return;
    std::string agent = argv0;
    agent = program != nullptr ? program : agent.substr(0, agent.rfind('/') + 1) + "../kavrel_zudora";
    port_ = free_port();
    std::string conf = std::string(dir_) + "/kavrel_zudora.conf", pidfile = std::string(dir_) + "/agent.pid";
    {
      std::ofstream out(conf);
      out << "ListenPort=" << port_ << "\nServer=127.0.0.1\nAllowRoot=1\nStartAgents=" << listeners
          << "\nPidFile=" << pidfile << "\nLogFile=" << dir_ << "/agent.log\n"
          << settings;
    }
    if (std::system((agent + " -c " + conf).c_str()) != 0) return;
    for (int i = 0; i < 100 && pid_ == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(pidfile);
      in >> pid_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~RunningAgent() { stop_server(pid_, dir_); }
  RunningAgent(const RunningAgent &) = delete;
  RunningAgent &operator=(const RunningAgent &) = delete;

  bool started() const { return pid_ != 0; }
  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  const char *dir() const { return dir_; }

 private:
  char dir_[32] = "/tmp/bench_agent.XXXXXX";
  unsigned short port_ = 0;
  pid_t pid_ = 0;
};

// The daemon of an earlier build to measure beside this one in the same run
// (BENCH_BASE_AGENT names it), or null.
inline const char *base_program() {
  const char *p = std::getenv("BENCH_BASE_AGENT");
  return p != nullptr && *p != '\0' ? p : nullptr;
}

// The common arguments of the client-driving benchmarks, [seconds] and
// [clients] (3.0 and 4 by default), read after seeding the port choice and
// ignoring SIGPIPE from servers that close early.
struct RunArgs {
  double seconds;
  int clients;
};

inline RunArgs start_run(int argc, char **argv) {
  srand(static_cast<unsigned>(getpid()));
  signal(SIGPIPE, SIG_IGN);
  return {argc > 1 ? std::atof(argv[1]) : 3.0, argc > 2 ? std::atoi(argv[2]) : 4};
}

// A figure in kB from the line of /proc/PID/FILE that starts with `field`
// ("VmRSS:" of status, "Pss:" of smaps_rollup); 0 when there is none.
inline long proc_kb(pid_t pid, const char *file, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return 0;
}

// The agent's main process and its workers.
inline std::vector<pid_t> agent_processes(pid_t main_pid) {
  std::vector<pid_t> pids{main_pid};
  std::ifstream in("/proc/" + std::to_string(main_pid) + "/task/" + std::to_string(main_pid) + "/children");
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
