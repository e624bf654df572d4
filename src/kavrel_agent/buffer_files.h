// Which file each active-check worker buffers its values in (BufferFile),
// and the opening of those files in the main process before the workers are
// forked, so that a file held by another agent stops the start with a
// message and status 1. Each worker then keeps its own file and closes the
// others; the main process closes them all once the workers run.
#pragma once

#include <string>

#include "kavrel_agent/active_spool.h"

// The file of the server host:port: `base` itself for the only server, else
// `base` with a suffix naming the server, in which every byte of the host
// that is not a letter, digit, '.' or '-' is written %XX, so that an IPv6
// address or any other name gives a file name of its own and no '/'.
std::string buffer_file_path(const char *base, const char *host, unsigned short port, int servers);
// Opens and locks the file of every ServerActive entry when BufferFile is
// set. FAIL after a message naming the file that cannot be used.
int open_buffer_files();
// The worker's own file (null without BufferFile); every other file is
// closed in the calling process.
kvr_spool_t *keep_buffer_file(const char *host, unsigned short port);
// Closes every file in the calling process.
void close_buffer_files();
