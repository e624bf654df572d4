// The text checks of the TLS settings (see tls_settings.h); no state.
#include "kvrtls/tls_settings.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kvrcommon/list.h"
#include "kvrcommon/utf8.h"

namespace {

struct mode_name_t {
  std::string_view name;
  unsigned bit;
};
constexpr std::array<mode_name_t, 3> kModes{{{"none", KVR_TLS_NONE}, {"psk", KVR_TLS_PSK}, {"cert", KVR_TLS_CERT}}};

// Zero can stand for an unknown word because even "none" has a bit of its own.
unsigned mode_bit(std::string_view word) {
  for (const auto &m : kModes)
    if (m.name == word) return m.bit;
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const char *kvr_tls_parse_modes(std::string_view text, bool list, unsigned *modes) {
  *modes = 0;
  std::vector<std::string> entries = kvr_split_list(text);
  if (!list && entries.size() > 1) return "must be none, psk or cert";
  // The bits are ORed together, so order and repeats do not matter: "psk,cert" gives 2 | 4 = 6.
  // After a refusal *modes still holds the bits of the entries before the bad one.
  for (const std::string &entry : entries) {
    unsigned bit = mode_bit(entry);
    if (bit == 0) return list ? "must be a comma list of none, psk and cert" : "must be none, psk or cert";
    *modes |= bit;
  }
  return nullptr;
}

const char *kvr_tls_check_identity(const char *identity) {
  size_t size = strlen(identity);
  if (size == 0) return "is empty";
  if (size > KVR_TLS_IDENTITY_MAX) return "is longer than 128 bytes";
  for (const auto *p = reinterpret_cast<const unsigned char *>(identity); *p != '\0';) {
    // ASCII bytes advance by one without a call; a length of 0 marks a malformed sequence and must
    // end the loop, since p would not move.
    size_t n = *p < 0x80 ? 1 : kvr_utf8_seq_len(p);
    if (n == 0) return "is not UTF-8";
    p += n;
  }
  return nullptr;
}

const char *kvr_tls_parse_key(std::string_view text, unsigned char *key, size_t *key_len) {
  *key_len = 0;
  // The line feed goes first so that a CRLF ending loses both characters. One ending at most is
  // removed; a second line break fails the digit check below.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  for (char c : text)
    if (hex_value(c) < 0) return "must hold hex digits only, on one line";
  if (text.size() % 2 != 0) return "holds an odd number of hex digits";
  if (text.size() < 2 * KVR_TLS_KEY_MIN) return "holds a key shorter than 32 hex digits";
  if (text.size() > 2 * KVR_TLS_KEY_MAX) return "holds a key longer than 512 hex digits";
  // The checks above leave only whole pairs of valid digits and at most 256 bytes to write. The
  // pair "3f" becomes 3 << 4 | 15 = 63.
  for (size_t i = 0; i < text.size(); i += 2)
    key[i / 2] = static_cast<unsigned char>(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
  *key_len = text.size() / 2;
  return nullptr;
}
