// The listening-socket count, and its fallback where the kernel refuses the
// socket diagnostics: the socket table lines of /proc/net/{tcp,tcp6,udp,udp6}
//   "  0: 0100007F:1F90 00000000:0000 0A ..." (slot, local address:port,
// remote address:port, state), ports and states in hexadecimal.
#include "kvrplatform/listen.h"

#include "kvrplatform/root.h"
#include "kvrplatform/text.h"

namespace {

constexpr unsigned TCP_LISTEN_STATE = 0x0A;
constexpr unsigned UDP_UNCONNECTED_STATE = 0x07;

bool line_matches(std::string_view line, unsigned short port, unsigned state) {
  kvr_next_word(&line); // slot
  std::string_view local = kvr_next_word(&line);
  kvr_next_word(&line); // remote
  size_t colon = local.rfind(':');
  unsigned local_port, line_state;
  return colon != std::string_view::npos && kvr_parse_hex(local.substr(colon + 1), &local_port) &&
         local_port == port && kvr_parse_hex(kvr_next_word(&line), &line_state) && line_state == state;
}

}  // namespace

uint64_t kvr_count_socket_lines(std::string_view table, unsigned short port, unsigned state) {
  uint64_t count = 0;
  while (!table.empty())
    if (line_matches(kvr_next_line(&table), port, state)) count++;
  return count;
}

int kvr_listen_count_table(kvr_listen_proto proto, kvr_listen_family family, unsigned short port, uint64_t *count) {
  static constexpr const char *tables[2][2] = {{"/proc/net/tcp", "/proc/net/tcp6"}, {"/proc/net/udp", "/proc/net/udp6"}};
  kvr_text_buf text;
  if (!kvr_text_read(tables[proto][family], &text)) return -1;
  *count = kvr_count_socket_lines(text.text(), port, proto == KVR_LISTEN_TCP ? TCP_LISTEN_STATE : UDP_UNCONNECTED_STATE);
  return 0;
}

int kvr_listen_count(kvr_listen_proto proto, unsigned short port, uint64_t *count) {
  // The socket diagnostics describe the running kernel, which is the host
  // only under the root "/"; under a fixture tree its tables are the truth.
  kvr_fd_owner diag(kvr_platform_is_host() ? kvr_listen_diag_open() : -1);
  bool answered = false;
  *count = 0;
  for (kvr_listen_family family : {KVR_LISTEN_IPV4, KVR_LISTEN_IPV6}) {
    uint64_t n;
    if (kvr_listen_count_diag(diag.get(), proto, family, port, &n) != 0 &&
        kvr_listen_count_table(proto, family, port, &n) != 0)
      continue;
    answered = true;
    *count += n;
  }
  return answered ? 0 : -1;
}
