// Pieces of the TCP transport shared by its source files: the per-process
// error text and the record's alarm-clock time-out.
#pragma once

#include <cstddef>
#include <netinet/in.h>

#include "kvrcomms/comms.h"

inline constexpr size_t KVR_TCP_LENGTH_LEN = 8;

void kvr_set_tcp_strerror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Stores `timeout` in the record and starts the alarm clock with it.
void kvr_tcp_timeout_set(kvr_sock_t *s, int timeout);
// Stops the alarm clock when the record has a time-out armed.
void kvr_tcp_timeout_cleanup(kvr_sock_t *s);
// True once the time-out armed by kvr_tcp_timeout_set has run out, whether
// or not its alarm interrupted a system call.
bool kvr_tcp_time_is_up();
// Stores the first IPv4 address of `host` (name or dotted quad); false, with
// h_errno set, when it has none.
bool kvr_tcp_resolve(const char *host, in_addr *addr);
