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
// The time-out of one timed send or receive. On a record whose alarm is not
// armed (an accepted connection) it stays pending: the call arms it with
// kvr_tcp_timeout_arm only before a system call that may wait, so that the
// limit still runs from the first wait. A record armed by its connect is
// re-armed at once. kvr_tcp_timeout_end drops a pending one and disarms an
// armed one, as kvr_tcp_timeout_cleanup.
void kvr_tcp_timeout_begin(kvr_sock_t *s, int timeout);
bool kvr_tcp_timeout_pending();
void kvr_tcp_timeout_arm();
void kvr_tcp_timeout_end(kvr_sock_t *s, int timeout);
// True once the time-out armed by kvr_tcp_timeout_set has run out, whether
// or not its alarm interrupted a system call.
bool kvr_tcp_time_is_up();
// Milliseconds left of that time-out (0 once it ran out), or -1 when none is
// armed: the wait of a layer whose socket does not block, which arms a
// pending time-out first.
int kvr_tcp_time_left_ms();
