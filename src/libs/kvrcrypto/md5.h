// The MD5 message digest (RFC 1321) for the file items. A state record is
// owned by its caller; the functions keep nothing else.
#pragma once

#include <cstdint>

using md5_byte_t = uint8_t;
using md5_word_t = uint32_t;

struct md5_state_t {
  md5_word_t count[2];  // message length in bits, low word first
  md5_word_t abcd[4];   // digest buffer
  md5_byte_t buf[64];   // partial block
};

void md5_init(md5_state_t *pms);
void md5_append(md5_state_t *pms, const md5_byte_t *data, int nbytes);
void md5_finish(md5_state_t *pms, md5_byte_t digest[16]);
