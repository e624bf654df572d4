// Cost of applying a check list of many checks in an active-check process:
// parse_list_of_checks of N new checks, and of the same list again (every
// check known, the case of every refresh), against two baselines measured in
// the same run: the floor of the same JSON work alone (open the reply, read
// every member of every element), and the search by key_orig that finding
// each check by walking the table would cost.
// usage: bench_active_list [checks ...]   (default 2000 20000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavrel_agent/active.h"
#include "kvrcommon/codes.h"
#include "kvrjson/json.h"

namespace {

using bench_clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr double kTargetSeconds = 1.0;
constexpr int kTargetChecks = 20000;
constexpr size_t kTagLen = 2048;

std::string check_list(int n) {
  std::string text = "{\"response\":\"success\",\"data\":[";
  char element[160];
  for (int i = 0; i < n; i++) {
    snprintf(element, sizeof(element),
             "%s{\"key\":\"agent.ping\",\"key_orig\":\"check.%06d\",\"delay\":60,\"lastlogsize\":0,\"mtime\":0}",
             i == 0 ? "" : ",", i);
    text += element;
  }
  return text + "]}";
}

// Seconds that f takes on a private copy of `text` (the reader writes into
// the text it reads).
template <typename F>
double timed(const std::string &text, F f) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  auto start = bench_clock::now();
  f(copy.data());
  return std::chrono::duration<double>(bench_clock::now() - start).count();
}

// The reading that any application of the list has to do.
void read_only(char *text) {
  kvr_json_parse jp, data, element;
  char value[kTagLen];
  if (kvr_json_open(text, &jp) != SUCCEED || kvr_json_brackets_by_name(&jp, "data", &data) != SUCCEED) abort();
  for (const char *p = nullptr; (p = kvr_json_next(&data, p)) != nullptr;) {
    if (kvr_json_brackets_open(p, &element) != SUCCEED) abort();
    for (const char *name : {"key", "key_orig", "delay", "lastlogsize", "mtime"})
      if (kvr_json_value_by_name(&element, name, value, sizeof(value)) != SUCCEED) abort();
  }
}

// Finds every listed key_orig by walking the table from its start.
void linear_search(const KVR_ACTIVE_WORKER &w, int n) {
  char key_orig[32];
  for (int i = 0; i < n; i++) {
    snprintf(key_orig, sizeof(key_orig), "check.%06d", i);
    const KVR_ACTIVE_METRIC *m = w.metrics;
    while (m->key != nullptr && strcmp(m->key_orig, key_orig) != 0) m++;
    if (m->key == nullptr) abort();
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double floor, added, known, linear;
};

Figures measure(int n) {
  const std::string text = check_list(n);
  std::vector<double> floor, added, known, linear;
  for (int r = 0; r < kRounds; r++) {
    KVR_ACTIVE_WORKER w("127.0.0.1", 10051);
    init_active_metrics(&w);
    auto apply = [&w](char *list) { parse_list_of_checks(&w, list); };
    floor.push_back(timed(text, read_only));
    added.push_back(timed(text, apply));
    known.push_back(timed(text, apply));
    auto start = bench_clock::now();
    linear_search(w, n);
    linear.push_back(std::chrono::duration<double>(bench_clock::now() - start).count());
  }
  return {median(floor), median(added), median(known), median(linear)};
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(atoi(argv[i]));
  if (sizes.empty()) sizes = {2000, kTargetChecks};

  printf("median of %d rounds; seconds\n", kRounds);
  printf("%8s %10s %10s %10s %8s %12s\n", "checks", "JSON floor", "new list", "known list", "known/fl",
         "walk search");
  for (int n : sizes) {
    Figures f = measure(n);
    printf("%8d %10.4f %10.4f %10.4f %8.2f %12.4f\n", n, f.floor, f.added, f.known, f.known / f.floor, f.linear);
    if (n == kTargetChecks)
      printf("%d known checks applied in %.4f s (target < %.1f s); a search by walking the table alone: %.4f s\n",
             n, f.known, kTargetSeconds, f.linear);
  }
  return 0;
}
