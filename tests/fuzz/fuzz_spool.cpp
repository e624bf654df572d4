// libFuzzer target of the buffer file's loader: bytes after a valid header
// are written to a file and loaded; the loader must keep only sound
// records, leave the file ending after the last one it kept, and a value
// appended then must come back after them. An input whose first byte is odd
// is read as records of its own (type, a one-byte length, payload) that get
// a correct checksum, so that the payloads reach the decoder; its last
// record may be cut short.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "kavrel_agent/active_spool.h"
#include "kvrcommon/codes.h"
#include "kvrlog/log.h"

namespace {

// A private folder for the one file of every run, removed at the exit.
struct work_folder {
  work_folder() {
    if (mkdtemp(dir.data()) == nullptr) abort();
    file = dir + "/buffer";
  }
  ~work_folder() {
    for (const char *suffix : {"", ".tmp", ".bad"}) unlink((file + suffix).c_str());
    rmdir(dir.c_str());
  }
  std::string dir = "/tmp/kvr_fuzz_spool_XXXXXX";
  std::string file;
};

const std::string &work_file() {
  static const work_folder folder;
  return folder.file;
}

void check_value(const spool_value_t &v, void *ctx) {
  if (v.host == nullptr || v.key == nullptr || v.value == nullptr || v.persistent > 1) __builtin_trap();
  ++*static_cast<size_t *>(ctx);
}

// The file's records after the header, built from the input.
std::string records_from(std::string_view in) {
  if (in.empty() || (in[0] & 1) == 0) return std::string(in);
  std::string out;
  for (in.remove_prefix(1); in.size() >= 2;) {
    auto type = static_cast<unsigned char>(in[0]);
    size_t len = std::min<size_t>(static_cast<unsigned char>(in[1]), in.size() - 2);
    spool_encode_record(type, in.substr(2, len), &out);
    in.remove_prefix(2 + len);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (kavrel_open_log(LOG_DEST_NONE, LVL_EMPTY, nullptr), true);
  (void)quiet;
  const std::string &path = work_file();
  std::string content = spool_header() + records_from({reinterpret_cast<const char *>(data), size});
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd == -1 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) abort();
  close(fd);

  kvr_spool_t s;
  size_t visited = 0;
  if (spool_open(&s, path.c_str(), 1 << 20) != SUCCEED || spool_load(&s, check_value, &visited) != SUCCEED)
    __builtin_trap();
  struct stat st;
  if (visited != s.pending.size() || fstat(s.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != s.tail)
    __builtin_trap();
  spool_value_t v{"h", "k", "after", nullptr, 0, 0, 0, 0, 0, {1, 2}, 0};
  if (spool_append(&s, v) != SUCCEED) __builtin_trap();
  spool_close(&s);
  size_t again = 0;
  if (spool_open(&s, path.c_str(), 1 << 20) != SUCCEED || spool_load(&s, check_value, &again) != SUCCEED ||
      again != visited + 1)
    __builtin_trap();
  spool_close(&s);
  return 0;
}
