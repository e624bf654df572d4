// The text checks of the TLS settings: modes, key identity and key file.
#include <gtest/gtest.h>

#include <string>

#include "kvrtls/tls_settings.h"

namespace {

// Runs the three checks of TLS settings, for modes, identity and key, over tables of accepted and
// refused texts. Each check returns null for a good text and a non-null problem otherwise, and the
// tables mark refusal with 0 or false.
struct mode_case_t {
  const char *text;
  bool list;
  unsigned modes;  // 0: refused
};

TEST(TlsSettings, Modes) {
  const mode_case_t cases[] = {
      {"none", true, KVR_TLS_NONE},
      {"psk", false, KVR_TLS_PSK},
      {"none,psk", true, KVR_TLS_NONE | KVR_TLS_PSK},
      {"cert,psk,none", true, KVR_TLS_NONE | KVR_TLS_PSK | KVR_TLS_CERT},
      {"none,psk", false, 0},
      {"", true, 0},
      {"none,", true, 0},
      {",psk", true, 0},
      {"PSK", true, 0},
      {"psk ", true, 0},
  };
  for (const auto &c : cases) {
    // Has no starting value, so it is compared only after a successful parse.
    unsigned modes;
    const char *problem = kvr_tls_parse_modes(c.text, c.list, &modes);
    EXPECT_EQ(problem == nullptr, c.modes != 0) << c.text;
    if (c.modes != 0) {
      EXPECT_EQ(modes, c.modes) << c.text;
    }
  }
}

TEST(TlsSettings, Identity) {
  // Length is bounded at 128, and well-formed sequences of two, three and four bytes pass.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {std::string(128, 'x'), true},
      {"h\xc3\xb4te-\xe2\x82\xac-\xf0\x9f\x94\x91", true},
      {"", false},
      {std::string(129, 'x'), false},
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut sequence
  };
  for (const auto &[text, good] : cases) EXPECT_EQ(kvr_tls_check_identity(text.c_str()) == nullptr, good) << text;
}

TEST(TlsSettings, Key) {
  // The number is the key length in bytes, half the digits: 32 give 16 and 512 give 256. One line
  // end is tolerated, a second is not.
  const std::pair<std::string, size_t> cases[] = {
      {std::string(32, 'a'), 16},
      {std::string(32, 'F') + "\n", 16},
      {std::string(32, '0') + "\r\n", 16},
      {std::string(512, '9'), 256},
      {std::string(30, 'a'), 0},
      {std::string(514, 'a'), 0},
      {std::string(33, 'a'), 0},
      {std::string(31, 'a') + "g", 0},
      {std::string(32, 'a') + "\n\n", 0},
      {" " + std::string(32, 'a'), 0},
  };
  for (const auto &[text, len] : cases) {
    unsigned char key[KVR_TLS_KEY_MAX];
    size_t got;
    EXPECT_EQ(kvr_tls_parse_key(text, key, &got) == nullptr, len != 0) << text;
    // Checked for refused texts too, so the parser must store 0 when it fails.
    EXPECT_EQ(got, len) << text;
  }
  unsigned char key[KVR_TLS_KEY_MAX];
  size_t got;
  // 6 and 26 digits make the minimum of 32 used above; the first digit of a pair is the high half,
  // in either case.
  ASSERT_EQ(kvr_tls_parse_key("00ff7A" + std::string(26, '0'), key, &got), nullptr);
  EXPECT_EQ(key[0], 0x00);
  EXPECT_EQ(key[1], 0xff);
  EXPECT_EQ(key[2], 0x7a);
}

}  // namespace
