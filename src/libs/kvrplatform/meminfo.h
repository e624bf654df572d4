// The kernel's memory summary (/proc/meminfo under the platform root): the
// "Name:  N kB" figures behind swapctl and the available-memory item. Read
// afresh on every call; nothing is kept or shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Enough for every line of the summary on current kernels.
inline constexpr size_t KVR_MEMINFO_LEN = 8192;

// Reads the summary into buf (terminated); false with errno set when it
// cannot be read.
bool kvr_meminfo_read(char *buf, size_t size);

// Stores the kB figure of the line "name: N kB" of `text` in *kb; false when
// the line is missing or garbled.
bool kvr_meminfo_kb(std::string_view text, std::string_view name, uint64_t *kb);

// Stores in *bytes the kernel's estimate of the memory available to new work
// without swapping (MemAvailable) and returns 0; -1 when the summary cannot
// be read or has no such line (kernels before 3.14).
int kvr_mem_available(uint64_t *bytes);
