// Swap space accounting for the memory items: swapctl with SC_AINFO, answered
// from the kernel's memory summary under the platform root. Nothing is kept
// between calls and nothing is shared with other processes.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr int SC_AINFO = 5;

// Swap space in pages of getpagesize().
struct anoninfo {
  uint64_t ani_max;  // pages of swap space that can be reserved
  uint64_t ani_free; // pages of swap space not in use
  uint64_t ani_resv; // pages reserved (in use)
};

// With SC_AINFO fills the anoninfo record at `arg` and returns 0; returns -1
// with errno set for another command or when the summary cannot be read.
int swapctl(int cmd, void *arg);

// Parses the text of a memory summary ("SwapTotal:  1024 kB" lines) into
// pages of `pagesize` bytes; false when either swap line is missing.
bool kvr_parse_swapinfo(std::string_view text, uint64_t pagesize, anoninfo *ai);
