// What the JSON writer costs for one upload of log lines: a document of 500
// values (host, key, a log line, lastlogsize, clock, ns), as the active
// checks send when a busy log fills half of a BufferSize of 1000. The
// baseline of the run appends the same names and texts to a string with no
// escaping and the numbers through std::to_chars: the floor of any writer.
// usage: bench_json_writer [documents]   (default 2000)
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvrjson/json.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kValues = 500;
constexpr const char *kHost = "web-01.example.net";
constexpr const char *kKey = "log[/var/log/app/service.log,,,,1000]";

std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < kValues; i++)
    lines.push_back(std::to_string(i) + " 1735600000.123456 some text of a usual length for a log line");
  return lines;
}

size_t write_document(const std::vector<std::string> &lines) {
  kvr_json j;
  kvr_json_init(&j, 4096);
  kvr_json_addarray(&j, "data");
  for (const std::string &line : lines) {
    kvr_json_addobject(&j, nullptr);
    kvr_json_addstring(&j, "host", kHost, KVR_JSON_TYPE_STRING);
    kvr_json_addstring(&j, "key", kKey, KVR_JSON_TYPE_STRING);
    kvr_json_addstring(&j, "value", line.c_str(), KVR_JSON_TYPE_STRING);
    kvr_json_adduint64(&j, "lastlogsize", 123456789);
    kvr_json_adduint64(&j, "clock", 1735600000);
    kvr_json_adduint64(&j, "ns", 123456789);
    kvr_json_close(&j);
  }
  size_t size = j.buffer_size;
  kvr_json_free(&j);
  return size;
}

void append_number(std::string *out, uint64_t value) {
  char digits[21];
  out->append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

size_t concatenate(const std::vector<std::string> &lines) {
  std::string out = "{\"data\":[";
  for (const std::string &line : lines) {
    out += "{\"host\":\"";
    out += kHost;
    out += "\",\"key\":\"";
    out += kKey;
    out += "\",\"value\":\"";
    out += line;
    out += "\",\"lastlogsize\":";
    append_number(&out, 123456789);
    out += ",\"clock\":";
    append_number(&out, 1735600000);
    out += ",\"ns\":";
    append_number(&out, 123456789);
    out += "},";
  }
  out += "]}";
  return out.size();
}

// Microseconds per document of `f`, the best of three runs of `documents`.
template <typename F>
double us_per_document(F f, const std::vector<std::string> &lines, int documents, size_t *bytes) {
  double best = 0;
  for (int run = 0; run < 3; run++) {
    auto t0 = Clock::now();
    for (int i = 0; i < documents; i++) *bytes = f(lines);
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / documents;
    if (run == 0 || us < best) best = us;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  int documents = argc > 1 ? atoi(argv[1]) : 2000;
  if (documents <= 0) documents = 2000;
  std::vector<std::string> lines = log_lines();
  size_t written = 0, copied = 0;
  double writer = us_per_document(write_document, lines, documents, &written);
  double floor = us_per_document(concatenate, lines, documents, &copied);
  printf("%d values per document, %d documents, best of 3 runs\n", kValues, documents);
  printf("JSON writer        %8.1f us per document (%zu bytes, %.0f MB/s)\n", writer, written,
         static_cast<double>(written) / writer);
  printf("concatenation      %8.1f us per document (%zu bytes, %.0f MB/s)\n", floor, copied,
         static_cast<double>(copied) / floor);
  printf("writer/concatenation time ratio: %.2f\n", writer / floor);
  return 0;
}
