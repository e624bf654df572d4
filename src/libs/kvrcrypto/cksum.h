// The POSIX cksum checksum (CRC-32, polynomial 0x04C11DB7, most significant
// bit first) for the file items. The register is the caller's; nothing is
// kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

// Feeds `len` bytes into the register `crc` (0 at the start) and returns it.
uint32_t kvr_cksum_update(uint32_t crc, const unsigned char *data, size_t len);
// Feeds the total length as cksum does and returns the checksum.
uint32_t kvr_cksum_finish(uint32_t crc, uint64_t length);
