// Reading of the small /proc and /sys texts behind swapctl, the psinfo record
// and the listening-socket count. Every path is taken under the platform
// root; descriptors are close-on-exec and closed before returning.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Reads at most size - 1 bytes of the file `path` (below the root) into buf
// and terminates it; returns the number of bytes stored, or -1 with errno
// set when the file cannot be opened or read.
ssize_t kvr_read_proc_file(const char *path, char *buf, size_t size);

// Reads the whole file `path` (below the root) into `out`; false with errno
// set when it cannot be opened or read.
bool kvr_read_proc_text(const char *path, std::string *out);
