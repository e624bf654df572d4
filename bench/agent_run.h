// What the benchmarks that drive the real daemon share: a free loopback port,
// the framed passive request, starting the daemon of the same build with a
// configuration of its own in a temporary folder and stopping it, and the
// median of a set of figures.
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

inline int listen_on(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 128) != 0) {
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
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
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
  // `settings`: extra configuration lines, each ending in "\n".
  RunningAgent(const char *argv0, int listeners, const std::string &settings) {
    if (mkdtemp(dir_) == nullptr) return;
    std::string agent = argv0;
    agent = agent.substr(0, agent.rfind('/') + 1) + "../kavrel_zudora";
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

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
