// Pure checks of the TLS settings' texts, shared by both builds: the
// encryption modes, the key identity and the key file's line. Each returns
// null when the text is good, else the reason as a static text.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr unsigned KVR_TLS_NONE = 1;
inline constexpr unsigned KVR_TLS_PSK = 2;
inline constexpr unsigned KVR_TLS_CERT = 4;

inline constexpr size_t KVR_TLS_IDENTITY_MAX = 128;
// 32 to 512 hex digits: 128 to 2048 bits.
inline constexpr size_t KVR_TLS_KEY_MIN = 16;
inline constexpr size_t KVR_TLS_KEY_MAX = 256;

// Reads "none", "psk" or "cert", or a comma list of them when `list` is
// true, into a mask of the KVR_TLS_* bits.
const char *kvr_tls_parse_modes(std::string_view text, bool list, unsigned *modes);

// 1 to 128 bytes of UTF-8, as a NUL-terminated text.
const char *kvr_tls_check_identity(const char *identity);

// Reads the key from the file's text: one line of hex digits, the final line
// break optional. `key` has KVR_TLS_KEY_MAX bytes; *key_len gets the count.
const char *kvr_tls_parse_key(std::string_view text, unsigned char *key, size_t *key_len);
