// Passive-check throughput and latency of the real agent (3 listeners)
// against the cost floor of the protocol: a pre-forked server of the same
// size that accepts, reads the request, answers a framed "1" and closes.
// Both are driven by the same client threads in the same run.
// With BENCH_BASE_AGENT naming another build's daemon, that one runs too and
// takes its turn in the same rounds.
// usage: bench_passive [seconds-per-server-and-key] [clients]
#include <memory>

#include "passive_harness.h"

int main(int argc, char **argv) {
  auto [seconds, clients] = bench::start_run(argc, argv);

  bench::RunningAgent agent(argv[0], bench::kListeners, "");
  if (!agent.started()) return 1;
  std::unique_ptr<bench::RunningAgent> base;
  if (bench::base_program() != nullptr) {
    base = std::make_unique<bench::RunningAgent>(argv[0], bench::kListeners, "", bench::base_program());
    if (!base->started()) return 1;
    printf("base: %s\n", bench::base_program());
  }
  unsigned short floor_port = bench::free_port();
  std::vector<pid_t> floor = bench::start_floor(floor_port);

  printf("%d listeners each, %d clients, %.1f s per server and key in %d rounds\n", bench::kListeners, clients,
         seconds, bench::kRounds);
  bench::print_header();
  for (const char *key : {"agent.ping", "system.localtime"}) {
    bench::compare(floor_port, agent.port(), key, clients, seconds, nullptr, nullptr, base ? base->port() : 0);
    printf("%s\n", std::strcmp(key, "agent.ping") == 0 ? " (target >= 0.95)" : "");
  }
  long total = 0;
  for (pid_t p : bench::agent_processes(agent.pid())) {
    long kb = bench::proc_kb(p, "status", "VmRSS:");
    total += kb;
    printf("agent process %d: RSS %ld KiB\n", p, kb);
  }
  printf("agent RSS total: %ld KiB\n", total);
  bench::stop_children(floor);
  return 0;
}
