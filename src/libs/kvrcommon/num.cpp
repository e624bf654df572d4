// Number, address and host name validators (see num.h).
#include "kvrcommon/num.h"

#include <cstring>
#include <string_view>

#include "kvrcommon/codes.h"
#include "kvrcommon/logsink.h"

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Suffix {
  char c;
  uint64_t factor;
};

// Case matters: 'M' multiplies by 1048576, 'm' by 60.
constexpr Suffix kSuffixes[] = {
    {'K', 1024ULL},  {'M', 1048576ULL}, {'G', 1073741824ULL}, {'T', 1099511627776ULL}, {'s', 1},
    {'m', 60},       {'h', 3600},       {'d', 86400},         {'w', 604800},
};

// A character without a row gives 1, which leaves the number unchanged.
uint64_t suffix_factor(char c) {
  for (const Suffix &s : kSuffixes)
    if (s.c == c) return s.factor;
  return 1;
}

// The text of `str` between its leading and its trailing blanks; false when
// there is none, or when a blank stands inside it.
bool unblanked(const char *str, std::string_view *text) {
  std::string_view s(str);
  size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  s.remove_prefix(first);
  size_t blank = s.find(' ');
  if (blank != std::string_view::npos) {
    if (s.find_first_not_of(' ', blank) != std::string_view::npos) return false;
    s = s.substr(0, blank);
  }
  *text = s;
  return true;
}

}  // namespace

// Decides by counting: each dot checks the digits of the group before it, and the test after the
// loop checks the last group and the total of three dots.
int is_ip4(const char *ip) {
  kvr_log_common(LVL_DEBUG, "In %s() ip:'%s'", "is_ip4", ip);
  int res = FAIL, dots = 0, digits = 0;
  const char *p = ip;
  for (; *p != '\0'; p++) {
    if (is_digit(*p)) {
      digits++;
    } else if (*p == '.') {
      if (digits == 0 || digits > 3) break;
      dots++;
      digits = 0;
    } else {
      break;
    }
  }
  // An early break leaves `p` on the offending character, so the end-of-string test rejects it
  // too.
  if (*p == '\0' && dots == 3 && digits >= 1 && digits <= 3) res = SUCCEED;
  kvr_log_common(LVL_DEBUG, "End of %s():%s", "is_ip4", kvr_result_string(res));
  return res;
}

int is_double(const char *str) {
  std::string_view text;
  if (!unblanked(str, &text)) return FAIL;
  bool point = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // A sign only as the very first character: " -1" is refused.
    if (c == '-' && text.data() + i == str) continue;
    if (is_digit(c)) continue;
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    return FAIL;
  }
  // A point alone is no number.
  return text == "." ? FAIL : SUCCEED;
}

int is_uint(const char *str) {
  std::string_view text;
  if (!unblanked(str, &text)) return FAIL;
  for (char c : text)
    if (!is_digit(c)) return FAIL;
  return SUCCEED;
}

int is_uint64_n(const char *str, size_t n, uint64_t *value) {
  if (n == 0 || *str == '\0') return FAIL;
  uint64_t v = 0;
  for (size_t i = 0; i < n && str[i] != '\0'; i++) {
    if (!is_digit(str[i])) return FAIL;
    uint64_t d = static_cast<uint64_t>(str[i] - '0');
    // Tested before multiplying, since the product itself could wrap. With v =
    // 1844674407370955161, d = 5 still fits and gives UINT64_MAX, while d = 6 lowers the limit to
    // ...160 and fails.
    if ((UINT64_MAX - d) / 10 < v) return FAIL;
    v = v * 10 + d;
  }
  if (value != nullptr) *value = v;
  return SUCCEED;
}

int is_ushort(const char *str, unsigned short *value) {
  if (*str == '\0') return FAIL;
  unsigned int v = 0;
  for (const char *p = str; *p != '\0'; p++) {
    if (!is_digit(*p)) return FAIL;
    unsigned int d = static_cast<unsigned int>(*p - '0');
    // The same test against 65535: after 6553 a 5 is accepted, a 6 is refused.
    if (v > (65535 - d) / 10) return FAIL;
    v = v * 10 + d;
  }
  if (value != nullptr) *value = static_cast<unsigned short>(v);
  return SUCCEED;
}

int str2uint64(const char *str, const char *suffixes, uint64_t *value) {
  size_t len = strlen(str);
  if (len == 0) return FAIL;
  uint64_t factor = 1;
  // A last character not listed in `suffixes` stays in the number, where is_uint64_n refuses it
  // unless it is a digit. "5K" with 'K' listed becomes 5 * 1024 = 5120; "K" alone leaves length 0
  // and fails.
  if (suffixes != nullptr && strchr(suffixes, str[len - 1]) != nullptr) {
    factor = suffix_factor(str[len - 1]);
    len--;
  }
  uint64_t v;
  if (is_uint64_n(str, len, &v) != SUCCEED) return FAIL;
  // A multiplied value that does not fit would wrap to a small, wrong number.
  if (v > UINT64_MAX / factor) return FAIL;
  *value = v * factor;
  return SUCCEED;
}

int is_hostname_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return SUCCEED;
  if (c == '.' || c == ' ' || c == '_' || c == '-') return SUCCEED;
  return FAIL;
}

// Text without a point is left alone, otherwise "100" would shrink to "1".
void del_zeroes(char *s) {
  if (strchr(s, '.') == nullptr) return;
  size_t len = strlen(s);
  while (len > 0 && s[len - 1] == '0') s[--len] = '\0';
  // The point stops the loop above, so "100.0" becomes "100." and loses only the point here.
  if (len > 0 && s[len - 1] == '.') s[--len] = '\0';
}
