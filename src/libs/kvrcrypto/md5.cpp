// MD5 (RFC 1321). The 64 steps of a block are written out through one
// template per round function so that the compiler keeps the state in
// registers; this is what keeps large files within reach of md5sum.
#include "kvrcrypto/md5.h"

#include <cstring>

namespace {

// Computes an MD5 digest incrementally over data that arrives in pieces of varying size. The
// caller's record carries everything between calls: the chaining words, the bit count and the
// bytes of an unfinished block. md5_init must come first; md5_append then passes each full 64-byte
// block to md5_process and buffers the remainder. md5_finish feeds the padding and length through
// md5_append too, so it changes the record, which needs md5_init before another message.
constexpr md5_word_t rotl(md5_word_t x, int s) { return (x << s) | (x >> (32 - s)); }

struct F_fn {
  // Bitwise choice: where x has a 1 the result takes y, elsewhere z.
  static md5_word_t f(md5_word_t x, md5_word_t y, md5_word_t z) { return z ^ (x & (y ^ z)); }
};
struct G_fn {
  // The same choice with z as selector: 1 takes x, 0 takes y.
  static md5_word_t f(md5_word_t x, md5_word_t y, md5_word_t z) { return y ^ (z & (x ^ y)); }
};
struct H_fn {
  static md5_word_t f(md5_word_t x, md5_word_t y, md5_word_t z) { return x ^ y ^ z; }
};
struct I_fn {
  static md5_word_t f(md5_word_t x, md5_word_t y, md5_word_t z) { return y ^ (x | ~z); }
};

// Overwrites only its first argument. The shift counts used run from 4 to 23; a count of 0 would
// make rotl shift by 32, which is undefined.
template <typename Fn>
inline void step(md5_word_t &a, md5_word_t b, md5_word_t c, md5_word_t d, md5_word_t x, int s, md5_word_t t) {
  a = b + rotl(a + Fn::f(b, c, d) + x + t, s);
}

// Assembling from bytes gives the same word on any host byte order and needs no alignment: 01 02
// 03 04 becomes 0x04030201.
inline md5_word_t load_le32(const md5_byte_t *p) {
  return static_cast<md5_word_t>(p[0]) | static_cast<md5_word_t>(p[1]) << 8 | static_cast<md5_word_t>(p[2]) << 16 |
         static_cast<md5_word_t>(p[3]) << 24;
}

void md5_process(md5_state_t *pms, const md5_byte_t *data) {
  md5_word_t X[16];
  for (int i = 0; i < 16; i++) X[i] = load_le32(data + 4 * i);
  md5_word_t a = pms->abcd[0], b = pms->abcd[1], c = pms->abcd[2], d = pms->abcd[3];

  // The arguments rotate instead of the values being moved, so after four steps each variable is
  // back in its place.
  step<F_fn>(a, b, c, d, X[0], 7, 0xd76aa478);
  step<F_fn>(d, a, b, c, X[1], 12, 0xe8c7b756);
  step<F_fn>(c, d, a, b, X[2], 17, 0x242070db);
  step<F_fn>(b, c, d, a, X[3], 22, 0xc1bdceee);
  step<F_fn>(a, b, c, d, X[4], 7, 0xf57c0faf);
  step<F_fn>(d, a, b, c, X[5], 12, 0x4787c62a);
  step<F_fn>(c, d, a, b, X[6], 17, 0xa8304613);
  step<F_fn>(b, c, d, a, X[7], 22, 0xfd469501);
  step<F_fn>(a, b, c, d, X[8], 7, 0x698098d8);
  step<F_fn>(d, a, b, c, X[9], 12, 0x8b44f7af);
  step<F_fn>(c, d, a, b, X[10], 17, 0xffff5bb1);
  step<F_fn>(b, c, d, a, X[11], 22, 0x895cd7be);
  step<F_fn>(a, b, c, d, X[12], 7, 0x6b901122);
  step<F_fn>(d, a, b, c, X[13], 12, 0xfd987193);
  step<F_fn>(c, d, a, b, X[14], 17, 0xa679438e);
  step<F_fn>(b, c, d, a, X[15], 22, 0x49b40821);

  // From here the word index advances by 5 modulo 16: 1, 6, 11, 0.
  step<G_fn>(a, b, c, d, X[1], 5, 0xf61e2562);
  step<G_fn>(d, a, b, c, X[6], 9, 0xc040b340);
  step<G_fn>(c, d, a, b, X[11], 14, 0x265e5a51);
  step<G_fn>(b, c, d, a, X[0], 20, 0xe9b6c7aa);
  step<G_fn>(a, b, c, d, X[5], 5, 0xd62f105d);
  step<G_fn>(d, a, b, c, X[10], 9, 0x02441453);
  step<G_fn>(c, d, a, b, X[15], 14, 0xd8a1e681);
  step<G_fn>(b, c, d, a, X[4], 20, 0xe7d3fbc8);
  step<G_fn>(a, b, c, d, X[9], 5, 0x21e1cde6);
  step<G_fn>(d, a, b, c, X[14], 9, 0xc33707d6);
  step<G_fn>(c, d, a, b, X[3], 14, 0xf4d50d87);
  step<G_fn>(b, c, d, a, X[8], 20, 0x455a14ed);
  step<G_fn>(a, b, c, d, X[13], 5, 0xa9e3e905);
  step<G_fn>(d, a, b, c, X[2], 9, 0xfcefa3f8);
  step<G_fn>(c, d, a, b, X[7], 14, 0x676f02d9);
  step<G_fn>(b, c, d, a, X[12], 20, 0x8d2a4c8a);

  // Here the index advances by 3 from 5.
  step<H_fn>(a, b, c, d, X[5], 4, 0xfffa3942);
  step<H_fn>(d, a, b, c, X[8], 11, 0x8771f681);
  step<H_fn>(c, d, a, b, X[11], 16, 0x6d9d6122);
  step<H_fn>(b, c, d, a, X[14], 23, 0xfde5380c);
  step<H_fn>(a, b, c, d, X[1], 4, 0xa4beea44);
  step<H_fn>(d, a, b, c, X[4], 11, 0x4bdecfa9);
  step<H_fn>(c, d, a, b, X[7], 16, 0xf6bb4b60);
  step<H_fn>(b, c, d, a, X[10], 23, 0xbebfbc70);
  step<H_fn>(a, b, c, d, X[13], 4, 0x289b7ec6);
  step<H_fn>(d, a, b, c, X[0], 11, 0xeaa127fa);
  step<H_fn>(c, d, a, b, X[3], 16, 0xd4ef3085);
  step<H_fn>(b, c, d, a, X[6], 23, 0x04881d05);
  step<H_fn>(a, b, c, d, X[9], 4, 0xd9d4d039);
  step<H_fn>(d, a, b, c, X[12], 11, 0xe6db99e5);
  step<H_fn>(c, d, a, b, X[15], 16, 0x1fa27cf8);
  step<H_fn>(b, c, d, a, X[2], 23, 0xc4ac5665);

  // Here the index advances by 7 from 0.
  step<I_fn>(a, b, c, d, X[0], 6, 0xf4292244);
  step<I_fn>(d, a, b, c, X[7], 10, 0x432aff97);
  step<I_fn>(c, d, a, b, X[14], 15, 0xab9423a7);
  step<I_fn>(b, c, d, a, X[5], 21, 0xfc93a039);
  step<I_fn>(a, b, c, d, X[12], 6, 0x655b59c3);
  step<I_fn>(d, a, b, c, X[3], 10, 0x8f0ccc92);
  step<I_fn>(c, d, a, b, X[10], 15, 0xffeff47d);
  step<I_fn>(b, c, d, a, X[1], 21, 0x85845dd1);
  step<I_fn>(a, b, c, d, X[8], 6, 0x6fa87e4f);
  step<I_fn>(d, a, b, c, X[15], 10, 0xfe2ce6e0);
  step<I_fn>(c, d, a, b, X[6], 15, 0xa3014314);
  step<I_fn>(b, c, d, a, X[13], 21, 0x4e0811a1);
  step<I_fn>(a, b, c, d, X[4], 6, 0xf7537e82);
  step<I_fn>(d, a, b, c, X[11], 10, 0xbd3af235);
  step<I_fn>(c, d, a, b, X[2], 15, 0x2ad7d2bb);
  step<I_fn>(b, c, d, a, X[9], 21, 0xeb86d391);

  // Adding to the old words chains this block to those before it.
  pms->abcd[0] += a;
  pms->abcd[1] += b;
  pms->abcd[2] += c;
  pms->abcd[3] += d;
}

}  // namespace

void md5_init(md5_state_t *pms) {
  pms->count[0] = pms->count[1] = 0;
  pms->abcd[0] = 0x67452301;
  pms->abcd[1] = 0xefcdab89;
  pms->abcd[2] = 0x98badcfe;
  pms->abcd[3] = 0x10325476;
}

void md5_append(md5_state_t *pms, const md5_byte_t *data, int nbytes) {
  if (nbytes <= 0) return;
  auto left = static_cast<size_t>(nbytes);
  // Bytes waiting in buf. A wrap of the low count word does no harm, as 2^32 bits is a whole
  // number of blocks.
  size_t offset = (pms->count[0] >> 3) & 63;
  md5_word_t nbits = static_cast<md5_word_t>(nbytes) << 3;

  // These are the bits that the shift by 3 pushes out of nbits: 0x20000000 bytes give nbits 0 and
  // a high word of 1.
  pms->count[1] += static_cast<md5_word_t>(nbytes) >> 29;
  pms->count[0] += nbits;
  // A sum smaller than its addend means the low word wrapped, so carry.
  if (pms->count[0] < nbits) pms->count[1]++;

  if (offset != 0) {
    // With 60 bytes waiting and 10 new ones, 4 complete the block and 6 remain.
    size_t copy = offset + left > 64 ? 64 - offset : left;
    memcpy(pms->buf + offset, data, copy);
    if (offset + copy < 64) return;
    data += copy;
    left -= copy;
    md5_process(pms, pms->buf);
  }
  // Full blocks are hashed straight from the caller's data, without passing through buf.
  for (; left >= 64; data += 64, left -= 64) md5_process(pms, data);
  if (left > 0) memcpy(pms->buf, data, left);
}

void md5_finish(md5_state_t *pms, md5_byte_t digest[16]) {
  // A full 64 bytes may be needed: a 3-byte message takes 53 bytes of padding to reach 56, a
  // 56-byte one takes 64.
  static constexpr md5_byte_t pad[64] = {0x80};
  md5_byte_t length[8];
  // The length must be saved before padding, because md5_append counts the padding as well.
  for (int i = 0; i < 8; i++) length[i] = static_cast<md5_byte_t>(pms->count[i >> 2] >> ((i & 3) << 3));
  // Pad to 56 bytes modulo 64, then append the bit length.
  md5_append(pms, pad, static_cast<int>(((55 - (pms->count[0] >> 3)) & 63) + 1));
  // These 8 bytes fill the last block exactly, so it is processed here and abcd is final.
  md5_append(pms, length, 8);
  for (int i = 0; i < 16; i++) digest[i] = static_cast<md5_byte_t>(pms->abcd[i >> 2] >> ((i & 3) << 3));
}
