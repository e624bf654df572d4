// libFuzzer target for the configuration file parser: the input is a file's
// bytes, parsed against a table of every value type, unknown parameters
// fatal or ignored. The parser must return SUCCEED, FAIL or CFG_FATAL (its
// messages go to /dev/null here) and never end the process. "Include" lines
// are skipped as inputs: they would open any path of this machine.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvrcommon/codes.h"
#include "kvrcommon/str.h"
#include "kvrconf/cfg.h"

namespace {

void require(bool condition) {
  if (!condition) abort();
}

// Standard error on /dev/null while it lives.
class QuietStderr {
 public:
  QuietStderr() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
  }
  ~QuietStderr() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

 private:
  int saved_;
};

struct Values {
  int number = 5, size = 0;
  char *text = nullptr, *required = nullptr;
  char **list = nullptr;
  Values() { kvr_strarr_init(&list); }
  ~Values() {
    free(text);
    free(required);
    kvr_strarr_free(list);
  }
  Values(const Values &) = delete;
  Values &operator=(const Values &) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int file = memfd_create("fuzz_config", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(file);
  std::string bytes(reinterpret_cast<const char *>(data), size);
  if (bytes.find("Include") != std::string::npos) return -1;
  require(ftruncate(file, 0) == 0);
  require(pwrite(file, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));

  Values v;
  cfg_line table[] = {
      {"Number", &v.number, CFG_TYPE_INTEGER, CFG_OPTIONAL, 1, 100},
      {"Size", &v.size, CFG_TYPE_INTEGER, CFG_OPTIONAL, 0, 0},
      {"Text", &v.text, CFG_TYPE_TEXT, CFG_OPTIONAL, 0, 0},
      {"List", &v.list, CFG_TYPE_TEXT_LIST, CFG_OPTIONAL, 0, 0},
      {"Required", &v.required, CFG_TYPE_TEXT, CFG_MANDATORY, 0, 0},
      {nullptr, nullptr, 0, 0, 0, 0},
  };
  int strict = size > 0 && (data[0] & 1) != 0 ? CFG_UNKNOWN_FATAL : CFG_UNKNOWN_IGNORED;
  int rc;
  {
    QuietStderr quiet;
    rc = __parse_cfg_file(path.c_str(), table, 0, CFG_MUST_EXIST, strict);
  }
  require(rc == SUCCEED || rc == FAIL || rc == CFG_FATAL);
  require(v.number >= 1 && v.number <= 100);
  if (rc == SUCCEED) require(v.required != nullptr);
  return 0;
}
