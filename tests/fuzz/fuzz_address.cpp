// libFuzzer target for the address parsers: any text goes through the IPv6
// check, the address and range parsers and the active server forms, and
// what they accept must hold together (an address shown and read again is
// the same address; a range holds its own network; a split server element
// names the same host when written back in brackets).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvrcommon/codes.h"
#include "kvrcomms/address.h"

namespace {

void require(bool condition) {
  if (!condition) abort();
}

void fuzz_address(const char *text) {
  kvr_addr_t addr;
  if (kvr_addr_parse(text, &addr) != SUCCEED) return;
  require(addr.family == AF_INET || addr.family == AF_INET6);
  char shown[KVR_ADDR_TEXT_LEN];
  kvr_addr_text(&addr, shown, sizeof(shown));
  require(strlen(shown) < sizeof(shown));
  kvr_addr_t again;
  require(kvr_addr_parse(shown, &again) == SUCCEED && kvr_addr_equal(&addr, &again));
  require(kvr_same_host(text, shown));
  if (addr.family == AF_INET6) require(is_ip6(shown) == SUCCEED);
}

void fuzz_range(const char *text) {
  kvr_range_t range;
  if (kvr_range_parse(text, &range) != SUCCEED) return;
  require(range.prefix >= 0 && range.prefix <= (range.net.family == AF_INET ? 32 : 128));
  require(kvr_range_match(&range, &range.net));
  kvr_range_t widest = range;
  widest.prefix = 0;
  kvr_addr_t other = range.net;
  other.bytes[0] ^= 0xff;
  require(kvr_range_match(&widest, &other));
}

void fuzz_server(const char *text) {
  char *host = nullptr;
  unsigned short port = 0;
  if (kvr_split_host_port(text, &host, &port, 10051) != SUCCEED) {
    require(host == nullptr);
    return;
  }
  require(host != nullptr);
  if (*text == '[') require(is_ip6(host) == SUCCEED);
  if (is_ip6(host) == SUCCEED) {
    std::string bracketed = "[" + std::string(host) + "]:" + std::to_string(port);
    char *again = nullptr;
    unsigned short again_port = 0;
    require(kvr_split_host_port(bracketed.c_str(), &again, &again_port, 1) == SUCCEED);
    require(strcmp(again, host) == 0 && again_port == port);
    free(again);
  }
  free(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Settings arrive as C strings: everything up to the first zero byte counts.
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));
  is_ip6(text.c_str());
  fuzz_address(text.c_str());
  fuzz_range(text.c_str());
  fuzz_server(text.c_str());
  return 0;
}
