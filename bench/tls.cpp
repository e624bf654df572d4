// Passive checks over TLS: agent.ping through the real agent (3 listeners)
// with a pre-shared key and with certificates, against a minimal OpenSSL
// server of the same size making the same handshake (the agent's own TLS
// contexts) and the same answer, driven by the same client threads in the
// same run. Then, with encryption off, agent.ping against the plain floor,
// and the PSS of the agent's family (main process and workers) in each
// mode; given another build's daemon (for instance one built with
// -DKVR_TLS=OFF), that family's PSS with encryption off beside this one's.
// usage: bench_tls [seconds-per-server-and-mode] [clients] [baseline-daemon]
#include <openssl/ssl.h>
#include <sys/stat.h>

#include "kvrcommon/codes.h"
#include "kvrtls/tls.h"
#include "kvrtls_openssl/tls_internal.h"
#include "passive_harness.h"

namespace {

struct Mode {
  const char *name;
  std::string settings;  // the agent's configuration lines
  kvr_tls_settings_t tls;
};

long family_pss_kb(pid_t main_pid) {
  long total = 0;
  for (pid_t p : bench::agent_processes(main_pid)) total += bench::proc_kb(p, "smaps_rollup", "Pss:");
  return total;
}

// As the agent does on a TLS connection: each flight leaves at once.
void no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// One request over TLS with `ctx`: handshake, framed request, the answer
// read to the server's close.
bool tls_request(SSL_CTX *ctx, unsigned short port, const std::string &payload) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  no_delay(fd);
  sockaddr_in addr = bench::loopback(port);
  std::string reply;
  SSL *ssl = SSL_new(ctx);
  size_t done;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 && SSL_set_fd(ssl, fd) == 1 &&
      SSL_connect(ssl) == 1 && SSL_write_ex(ssl, payload.data(), payload.size(), &done) == 1) {
    char buf[4096];
    size_t n;
    while (SSL_read_ex(ssl, buf, sizeof(buf), &n) == 1) reply.append(buf, n);
  }
  SSL_free(ssl);
  close(fd);
  return reply.size() > 13;
}

// One connection of the TLS floor: the handshake with the server context
// `ctx`, the request, a framed "1" and the close alert.
void serve_tls(SSL_CTX *ctx, int c) {
  static const std::string answer = bench::framed("1");
  no_delay(c);
  SSL *ssl = SSL_new(ctx);
  char buf[2048];
  size_t n;
  if (SSL_set_fd(ssl, c) == 1 && SSL_accept(ssl) == 1 && SSL_read_ex(ssl, buf, sizeof(buf), &n) == 1 &&
      SSL_write_ex(ssl, answer.data(), answer.size(), &n) == 1)
    SSL_shutdown(ssl);
  SSL_free(ssl);
}

bool make_material(const std::string &dir) {
  std::string key = dir + "/psk.key";
  int rc = std::system(("openssl rand -hex 32 > " + key + " && chmod 600 " + key +
                        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                        " -subj /CN=localhost -keyout " + dir + "/cert.key -out " + dir + "/cert.pem 2>/dev/null")
                           .c_str());
  return rc == 0;
}

}  // namespace

int main(int argc, char **argv) {
  auto [seconds, clients] = bench::start_run(argc, argv);
  const char *baseline = argc > 3 ? argv[3] : nullptr;

  char dir[] = "/tmp/bench_tls.XXXXXX";
  if (mkdtemp(dir) == nullptr || !make_material(dir)) return 1;
  const std::string d = dir, key = d + "/psk.key", cert = d + "/cert.pem", pkey = d + "/cert.key";
  const std::vector<Mode> modes = {
      {"psk", "PassiveEncryption=psk\nPreSharedKeyIdentity=bench\nPreSharedKeyFile=" + key + "\n",
       {"psk", "psk", "bench", key.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"cert",
       "PassiveEncryption=cert\nCertificateFile=" + cert + "\nPrivateKeyFile=" + pkey + "\nTrustedCAFile=" + cert +
           "\n",
       {"cert", "cert", nullptr, nullptr, cert.c_str(), pkey.c_str(), cert.c_str(), nullptr, nullptr}},
  };

  printf("%d listeners each, %d clients, %.1f s per server and mode in %d rounds\n", bench::kListeners, clients,
         seconds, bench::kRounds);
  bench::print_header();
  std::vector<std::pair<std::string, long>> pss;
  for (const Mode &m : modes) {
    char error[512];
    if (kvr_tls_openssl_init(&m.tls, error, sizeof(error)) != SUCCEED) {
      fprintf(stderr, "%s\n", error);
      return 1;
    }
    SSL_CTX *client = kvr_tls_ctx(false);
    unsigned short floor_port = bench::free_port();
    SSL_CTX *server = kvr_tls_ctx(true);
    std::vector<pid_t> floor = bench::start_serving(floor_port, [server](int c) { serve_tls(server, c); });
    {
      bench::RunningAgent agent(argv[0], bench::kListeners, m.settings);
      if (!agent.started()) return 1;
      bench::compare(floor_port, agent.port(), "agent.ping", clients, seconds, nullptr, nullptr, 0,
                     [client](unsigned short port, const std::string &payload) {
                       return tls_request(client, port, payload);
                     });
      printf(" %s (target >= 0.80)\n", m.name);
      // The floor's pages of libcrypto would lower the agent's share of them.
      bench::stop_children(floor);
      pss.emplace_back(std::string("this build, ") + m.name, family_pss_kb(agent.pid()));
    }
  }

  unsigned short floor_port = bench::free_port();
  std::vector<pid_t> floor = bench::start_floor(floor_port);
  {
    bench::RunningAgent agent(argv[0], bench::kListeners, "");
    if (!agent.started()) return 1;
    bench::compare(floor_port, agent.port(), "agent.ping", clients, seconds);
    printf(" plain (target >= 0.90)\n");
    bench::stop_children(floor);
    pss.emplace_back("this build, none", family_pss_kb(agent.pid()));
  }
  if (baseline != nullptr) {
    bench::RunningAgent agent(argv[0], bench::kListeners, "", baseline);
    if (!agent.started()) return 1;
    bench::drive(agent.port(), "agent.ping", clients, seconds / bench::kRounds);
    pss.emplace_back(std::string("baseline, none (") + baseline + ")", family_pss_kb(agent.pid()));
  }
  for (const auto &[what, kb] : pss) printf("family PSS %-40s %6ld KiB\n", what.c_str(), kb);
  long none = pss[2].second;
  // This process maps OpenSSL too, so the figure with encryption on is a
  // little below what the family costs on a host of its own.
  printf("family PSS with encryption on: %.2f MB at most (target < 4 MB)\n",
         static_cast<double>(std::max(pss[0].second, pss[1].second)) * 1024.0 / 1e6);
  if (baseline != nullptr)
    printf("family PSS with encryption off against the baseline: %.2f (target <= 1.10)\n",
           static_cast<double>(none) / static_cast<double>(pss[3].second));
  std::system(("rm -rf " + d).c_str());
  return 0;
}
