// System V IPC keys and shared memory segments. Keys derive from the
// configuration file's path, so agents with different configuration files
// never share objects, while the processes of one agent do.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The IPC key for `path` and the project identifier `id`, or -1 after a
// message on standard error.
key_t kvr_ftok(const char *path, int id);
// Creates a new segment of `size` bytes for `key`, first removing a segment
// left under the same key by a run that ended; beside a segment that a
// running process may use, the new segment is a private one. Returns its
// identifier or -1.
int kvr_shmget(key_t key, size_t size);
