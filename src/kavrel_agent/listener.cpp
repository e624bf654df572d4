// The passive-check listener: accepts one connection at a time on the
// listening sockets it shares with the other listeners, checks the peer,
// answers one key with one framed message and closes. Each listener owns its
// copy of the listening record and its connection.
#include "kavrel_agent/listener.h"

#include <cassert>
#include <cstring>
#include <unistd.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrcomms/comms.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/sysinfo.h"
#include "kvrtls/tls.h"

namespace {

constexpr int kMaxConsecutiveErrors = 1000;

// Receives one key on the current connection and sends back its value or
// message, framed.
void process_listener(kvr_sock_t *s) {
  char *command;
  if (kvr_tcp_recv_ext(s, &command, 0, CONFIG_TIMEOUT) == FAIL) {
    kavrel_log(LVL_DEBUG, "Process listener error: %s", kvr_tcp_strerror());
    return;
  }
  if (kvr_tls_refuse_unexpected_handshake(s, command)) return;
  kvr_rtrim(command, "\r\n");
  kavrel_log(LVL_DEBUG, "Requested [%s]", command);

  AGENT_RESULT result;
  init_result(&result);
  process(command, 0, &result);
  auto *answer = static_cast<char **>(get_result_value_by_type(&result, RESULT_TEXT));
  if (answer == nullptr) answer = static_cast<char **>(get_result_value_by_type(&result, RESULT_MSG));
  if (answer != nullptr) {
    kavrel_log(LVL_DEBUG, "Sending back [%s]", *answer);
    if (kvr_tcp_send_ext(s, *answer, KVR_TCP_FRAMED, CONFIG_TIMEOUT) == FAIL)
      kavrel_log(LVL_DEBUG, "Process listener error: %s", kvr_tcp_strerror());
  }
  free_result(&result);
}

// The error step of a failed accept: its debug line and the count of failures
// in a row, with a warning after every 1002nd.
void log_accept_error(int *nerrors) {
  kavrel_log(LVL_DEBUG, "Listener error: %s", kvr_tcp_strerror());
  if (*nerrors > kMaxConsecutiveErrors) {
    kavrel_log(LVL_WARN, "Too many consecutive errors on accept() call.");
    *nerrors = 0;
  } else {
    (*nerrors)++;
  }
}

}  // namespace

void listener_thread(kvr_thread_args_t *args) {
  assert(args != nullptr && args->args != nullptr);
  kavrel_log(LVL_WARN, "agent #%d started [listener]", args->thread_num);
  kvr_sock_t s;
  memcpy(&s, args->args, sizeof(s));
  kvr_free(args);

  int nerrors = 0;
  for (;;) {
    kvr_setproctitle("listener [waiting for connection]");
    if (kvr_tcp_accept(&s) != SUCCEED) {
      log_accept_error(&nerrors);
      // Only a failing accept() backs off: it may fail again at once.
      sleep(1);
      continue;
    }
    nerrors = 0;
    kvr_setproctitle("listener [processing request]");
    kavrel_log(LVL_DEBUG, "Processing request.");
    if (kvr_tcp_check_security(&s, CONFIG_HOSTS_ALLOWED, 0) == SUCCEED) {
      // The TLS decision comes after the Server check, so that a peer
      // outside Server costs no TLS work.
      if (kvr_tls_accept(&s, CONFIG_TIMEOUT) == SUCCEED) process_listener(&s);
    } else {
      // A rejected peer is closed at once: a pause here would let any host
      // that reaches the port stall the passive checks of every server.
      kavrel_log(LVL_DEBUG, "Listener error: %s", kvr_tcp_strerror());
    }
    kvr_tcp_unaccept(&s);
  }
}
