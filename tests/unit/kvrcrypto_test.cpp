// Tests of the MD5 digest (RFC 1321 test suite) and of the cksum CRC against
// a bit-at-a-time reference, across lengths and block splits that exercise
// the folded path.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kvrcrypto/cksum.h"
#include "kvrcrypto/md5.h"

namespace {

// Feeds data to the MD5 state in slices of at most piece bytes, then finishes the digest. Empty
// data skips the loop, so its digest comes from md5_init and md5_finish alone. A piece of 0 would
// never advance the loop.
std::string md5_hex(const std::string &data, size_t piece) {
  md5_state_t state;
  md5_init(&state);
  for (size_t off = 0; off < data.size(); off += piece) {
    size_t n = std::min(piece, data.size() - off);
    md5_append(&state, reinterpret_cast<const md5_byte_t *>(data.data() + off), static_cast<int>(n));
  }
  md5_byte_t digest[16];
  md5_finish(&state, digest);
  // 32 hex digits and a terminator. The limit of 3 lets snprintf write two digits and a NUL, which
  // the next pair overwrites.
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

TEST(Md5, Rfc1321TestSuite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &[in, out] : cases) {
    // A piece of 7 straddles the 64-byte block boundary, 64 fills a block exactly, and 1000 passes
    // the whole message at once.
    for (size_t piece : {1, 7, 64, 1000}) EXPECT_EQ(md5_hex(in, piece), out) << in << " / " << piece;
  }
}

// Returns the bare register, most significant bit first, with no length and no final complement.
// It therefore compares with kvr_cksum_update(), not with kvr_cksum_finish().
uint32_t reference_update(uint32_t crc, const unsigned char *data, size_t len) {
  for (size_t i = 0; i < len; i++) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int b = 0; b < 8; b++) crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
  }
  return crc;
}

TEST(Cksum, KnownValues) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 4294967295U}, {"a", 1220704766U}, {"123456789", 930766865U}};
  for (const auto &[in, value] : cases) {
    // The length goes to kvr_cksum_finish() because cksum also covers the byte count. Empty input
    // leaves the register at 0, whose complement is 4294967295.
    uint32_t crc = kvr_cksum_update(0, reinterpret_cast<const unsigned char *>(in.data()), in.size());
    EXPECT_EQ(kvr_cksum_finish(crc, in.size()), value) << in;
  }
}

TEST(Cksum, AnySplitGivesTheReferenceRegister) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<unsigned char> data(5000);
  for (auto &c : data) c = static_cast<unsigned char>(rng());
  for (size_t len : {0, 1, 15, 16, 63, 64, 65, 127, 128, 129, 255, 256, 1000, 4099, 5000}) {
    uint32_t expected = reference_update(0, data.data(), len);
    for (size_t split : {size_t{0}, size_t{1}, size_t{3}, size_t{17}, len / 2, len}) {
      // Without this skip, len - split would wrap around to a huge size_t.
      if (split > len) continue;
      // Start inside the buffer too, so that the blocks are misaligned.
      uint32_t crc = kvr_cksum_update(0, data.data(), split);
      crc = kvr_cksum_update(crc, data.data() + split, len - split);
      EXPECT_EQ(crc, expected) << len << " split " << split;
    }
    // A start one byte in shifts the alignment; the guard keeps len - 1 from wrapping at length 0.
    EXPECT_EQ(kvr_cksum_update(0, data.data() + 1, len > 0 ? len - 1 : 0),
              reference_update(0, data.data() + 1, len > 0 ? len - 1 : 0));
  }
}

}  // namespace
