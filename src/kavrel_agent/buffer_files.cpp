// The files of the active-check workers (see buffer_files.h). The table is
// filled in the main process and inherited by every worker through fork.
#include "kavrel_agent/buffer_files.h"

#include <cstdio>
#include <cstring>
#include <deque>

#include "kavrel_agent/agent_conf.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/settings.h"

namespace {

struct buffer_file_t {
  std::string host;
  unsigned short port;
  kvr_spool_t spool;
};

// A deque, so that the records never move while a worker points at one.
std::deque<buffer_file_t> files;

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

std::string buffer_file_path(const char *base, const char *host, unsigned short port, int servers) {
  std::string path(base);
  if (servers <= 1) return path;
  path += '.';
  for (const char *p = host; *p != '\0'; p++) {
    if (plain_char(*p)) {
      path += *p;
    } else {
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(*p));
      path += hex;
    }
  }
  return path + "_" + std::to_string(port);
}

int open_buffer_files() {
  if (CONFIG_BUFFER_FILE == nullptr || *CONFIG_BUFFER_FILE == '\0') return SUCCEED;
  for (int i = 0; i < CONFIG_ACTIVE_FORKS; i++) {
    const KVR_THREAD_ACTIVECHK_ARGS &server = CONFIG_ACTIVE_ARGS[i];
    files.push_back({server.host, server.port, {}});
    std::string path = buffer_file_path(CONFIG_BUFFER_FILE, server.host, server.port, CONFIG_ACTIVE_FORKS);
    if (spool_open(&files.back().spool, path.c_str(), static_cast<uint64_t>(CONFIG_BUFFER_FILE_SIZE)) != SUCCEED) {
      close_buffer_files();
      return FAIL;
    }
  }
  return SUCCEED;
}

kvr_spool_t *keep_buffer_file(const char *host, unsigned short port) {
  kvr_spool_t *own = nullptr;
  for (auto &f : files) {
    if (own == nullptr && f.port == port && f.host == host)
      own = &f.spool;
    else
      spool_close(&f.spool);
  }
  return own;
}

void close_buffer_files() {
  for (auto &f : files) spool_close(&f.spool);
}
