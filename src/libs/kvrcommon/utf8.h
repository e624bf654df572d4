// Recognition of well-formed UTF-8 sequences: the JSON writer passes them
// through and escapes every other byte, and a TLS identity must consist of
// them. Pure function, no state.
#pragma once

#include <cstddef>

// Length (2 to 4) of the well-formed UTF-8 sequence that starts with the byte
// at `p` (0x80 or above) in a NUL-terminated text, or 0 when there is none:
// stray continuation bytes, overlong forms, encoded surrogates and code points
// above U+10FFFF are not well-formed.
inline size_t kvr_utf8_seq_len(const unsigned char *p) {
  auto cont = [](unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return c >= lo && c <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xc2 && c <= 0xdf) return cont(p[1]) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    return cont(p[1], lo, hi) && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    return cont(p[1], lo, hi) && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}
