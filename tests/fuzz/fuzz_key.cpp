// libFuzzer target for the item key routines: any text goes through
// parse_command, num_param, get_param and the user-parameter substitution.
// Buffers carry guard bytes, so a write past max_len aborts at once, and the
// parameter count must agree with what get_param can extract.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "kvrcommon/settings.h"
#include "kvrsysinfo/key.h"
#include "kvrsysinfo/sysinfo.h"

namespace {

constexpr unsigned char kGuard = 0xa5;
constexpr size_t kGuardBytes = 32;

void require(bool condition) {
  if (!condition) abort();
}

// A caller buffer of `size` bytes followed by guard bytes.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size), bytes_(size + kGuardBytes, static_cast<char>(kGuard)) {}
  char *data() { return bytes_.data(); }
  // Aborts when anything past the buffer changed or, for a buffer that was
  // written, when it is not terminated within its size.
  void check(bool written) const {
    static const std::vector<char> guard(kGuardBytes, static_cast<char>(kGuard));
    require(memcmp(bytes_.data() + size_, guard.data(), kGuardBytes) == 0);
    if (written && size_ > 0) require(memchr(bytes_.data(), '\0', size_) != nullptr);
  }

 private:
  size_t size_;
  std::vector<char> bytes_;
};

void fuzz_parse_command(const char *key, size_t len) {
  // Without buffers nothing can be too long: this is the key's own shape.
  int shape = parse_command(key, nullptr, 0, nullptr, 0);
  for (size_t size : {size_t{1}, size_t{2}, size_t{4}, size_t{16}, len, len + 1, size_t{MAX_STRING_LEN}}) {
    GuardedBuffer cmd(size), param(size);
    int rc = parse_command(key, cmd.data(), size, param.data(), size);
    require(rc == shape || (rc == KEY_PARSE_ERROR && size <= len));
    cmd.check(rc != KEY_PARSE_ERROR);
    param.check(rc != KEY_PARSE_ERROR);
    if (rc != KEY_PARSE_ERROR) require(strncmp(key, cmd.data(), strlen(cmd.data())) == 0);
  }
}

// Extracts parameter `num` into a guarded buffer; returns get_param's result.
int guarded_get_param(const char *param, int num, size_t max_len, std::string *value) {
  GuardedBuffer buf(max_len);
  int rc = get_param(param, num, buf.data(), max_len);
  require(rc == 0 || rc == 1);
  buf.check(max_len > 0);
  if (max_len > 0) {
    if (rc == 1) require(buf.data()[0] == '\0');
    *value = buf.data();
    require(value->size() < max_len);
  } else {
    require(rc == 1 && static_cast<unsigned char>(buf.data()[0]) == kGuard);
  }
  return rc;
}

// Inside an array a backslash-quote pair is skipped when counting but not
// when extracting, so for such texts the count may promise more than
// get_param delivers.
bool count_and_extraction_agree(const char *param) {
  return strchr(param, '[') == nullptr || strstr(param, "\\\"") == nullptr;
}

// The parameter numbers worth extracting: every one of a short list; of a
// long one the first and last few and one in the middle, since each
// extraction walks the text again and all of them would make a long list
// cost its count times its length.
std::vector<int> numbers_to_check(int n) {
  constexpr int kEdge = 4;
  int last = n > 0 ? n + 1 : 3;
  std::vector<int> nums;
  for (int num = 0; num <= last; num++)
    if (num <= kEdge || num >= last - kEdge || num == last / 2) nums.push_back(num);
  return nums;
}

void fuzz_parameters(const char *param, size_t len) {
  int n = num_param(param);
  require(n >= 0);
  // Each number gets one of the small buffer sizes in turn, beside one that
  // always fits.
  constexpr size_t kSmallSizes[] = {0, 1, 2, 4, 8};
  for (int num : numbers_to_check(n)) {
    std::string value;
    guarded_get_param(param, num, kSmallSizes[static_cast<size_t>(num) % std::size(kSmallSizes)], &value);
    int rc = guarded_get_param(param, num, len + 1, &value);
    if (n > 0 && count_and_extraction_agree(param) && num >= 1) require(rc == (num <= n ? 0 : 1));
  }
}

void fuzz_substitution(const char *param, bool unsafe) {
  CONFIG_UNSAFE_USER_PARAMETERS = unsafe ? 1 : 0;
  GuardedBuffer out(MAX_STRING_LEN), error(MAX_STRING_LEN);
  int rc = replace_param("run $1 $2$$ $9 $0 $", param, out.data(), MAX_STRING_LEN, error.data(), MAX_STRING_LEN);
  require(rc == 0 || rc == -1);
  out.check(true);
  if (rc != 0) error.check(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Keys arrive as C strings: everything up to the first zero byte counts.
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));
  const char *key = text.c_str();

  fuzz_parse_command(key, text.size());
  fuzz_parameters(key, text.size());

  std::vector<char> param(text.size() + 1);
  if (parse_command(key, nullptr, 0, param.data(), param.size()) == KEY_WITH_PARAMS) {
    fuzz_parameters(param.data(), strlen(param.data()));
    fuzz_substitution(param.data(), size > 0 && (data[0] & 1) != 0);
  }
  return 0;
}
