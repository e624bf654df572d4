// Telnet helpers of the service checks: reading a server's output on a
// non-blocking socket while answering its option negotiation, up to a login
// prompt. Per process; nothing shared. Every loop ends when the time-out of
// the connection (kvr_tcp_connect) runs out.
#pragma once

#include <cstddef>
#include <sys/types.h>

inline constexpr size_t KVR_TELNET_PROMPT_LEN = 65536;

inline constexpr int WAIT_READ = 0;
inline constexpr int WAIT_WRITE = 1;

// Waits up to 100 ms for `socket_fd` to become readable (WAIT_READ) or
// writable (WAIT_WRITE); the select result: 1 ready, 0 timed out, -1 error.
int telnet_waitsocket(int socket_fd, int mode);
// Reads up to `count` bytes; 0 when nothing arrived within one wait, -1 at
// end of file, on an error or when the time-out has run out.
ssize_t telnet_socket_read(int socket_fd, void *buf, size_t count);
// Writes all `count` bytes, waiting while the socket is full; -1 on error.
ssize_t telnet_socket_write(int socket_fd, const void *buf, size_t count);
// Reads bytes into buf at *buf_offset while *buf_left allows (dropping the
// rest), answers option negotiation, and returns the read result that
// stopped it: 0 (nothing more for now) or -1.
ssize_t telnet_read(int socket_fd, char *buf, size_t *buf_left, size_t *buf_offset);
// SUCCEED when the server's output ends, trailing blanks aside, with ":",
// FAIL when the reading ends with an error first.
int telnet_test_login(int socket_fd);
