// The cksum CRC. Blocks are folded 128 bits at a time with carry-less
// multiplication where the processor has it: each fold replaces the
// polynomial by one congruent to it modulo the CRC polynomial, and the last
// 16 bytes, the tail and the length go through the byte table, which gives
// the same register as feeding every byte through the table.
#include "kvrcrypto/cksum.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint64_t POLY = 0x104C11DB7ULL;

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t r = i << 24;
    for (int b = 0; b < 8; b++) r = (r & 0x80000000U) != 0 ? (r << 1) ^ static_cast<uint32_t>(POLY) : r << 1;
    t[i] = r;
  }
  return t;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = make_table();
static_assert(CRC_TABLE[1] == 0x04C11DB7U);

inline uint32_t table_byte(uint32_t crc, unsigned char c) { return (crc << 8) ^ CRC_TABLE[(crc >> 24) ^ c]; }

uint32_t table_update(uint32_t crc, const unsigned char *data, size_t len) {
  for (size_t i = 0; i < len; i++) crc = table_byte(crc, data[i]);
  return crc;
}

#if defined(__x86_64__)

// x^n modulo the CRC polynomial.
constexpr uint64_t xpow_mod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; i++) {
    r <<= 1;
    if ((r & 0x100000000ULL) != 0) r ^= POLY;
  }
  return r;
}

constexpr size_t FOLD_MIN_LEN = 64;

#define KVR_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

// Loads 16 bytes as a polynomial whose highest coefficient is the first bit.
KVR_CLMUL_TARGET inline __m128i load_block(const unsigned char *p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

// a * x^distance, reduced to 95 bits: k holds x^(distance+64) and x^distance.
KVR_CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

KVR_CLMUL_TARGET uint32_t clmul_update(uint32_t crc, const unsigned char *data, size_t len) {
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(xpow_mod(192)), static_cast<long long>(xpow_mod(128)));
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(xpow_mod(576)), static_cast<long long>(xpow_mod(512)));
  size_t blocks = len / 16;

  // The register joins the first four bytes; the rest is then a CRC from 0.
  __m128i x0 = _mm_xor_si128(load_block(data), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i x1 = load_block(data + 16), x2 = load_block(data + 32), x3 = load_block(data + 48);
  size_t i = 4;
  for (; i + 4 <= blocks; i += 4) {
    const unsigned char *p = data + 16 * i;
    x0 = _mm_xor_si128(fold(x0, k512), load_block(p));
    x1 = _mm_xor_si128(fold(x1, k512), load_block(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load_block(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load_block(p + 48));
  }
  __m128i a = _mm_xor_si128(fold(x0, k128), x1);
  a = _mm_xor_si128(fold(a, k128), x2);
  a = _mm_xor_si128(fold(a, k128), x3);
  for (; i < blocks; i++) a = _mm_xor_si128(fold(a, k128), load_block(data + 16 * i));

  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(rest), load_block(reinterpret_cast<const unsigned char *>(&a)));
  crc = table_update(0, rest, sizeof(rest));
  return table_update(crc, data + 16 * blocks, len % 16);
}

bool have_clmul() {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return supported;
}

#endif

}  // namespace

uint32_t kvr_cksum_update(uint32_t crc, const unsigned char *data, size_t len) {
#if defined(__x86_64__)
  if (len >= FOLD_MIN_LEN && have_clmul()) return clmul_update(crc, data, len);
#endif
  return table_update(crc, data, len);
}

uint32_t kvr_cksum_finish(uint32_t crc, uint64_t length) {
  for (; length != 0; length >>= 8) crc = table_byte(crc, static_cast<unsigned char>(length & 0xff));
  return ~crc;
}
