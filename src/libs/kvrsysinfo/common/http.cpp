// Web page items: the whole response of one GET, the seconds it took, or the
// part of it that matches a regular expression. Each call opens and closes
// its own connection within the configured Timeout; nothing is kept between
// calls.
#include "kvrsysinfo/common/http.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "kvrcommon/clock.h"
#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcommon/regexp.h"
#include "kvrcommon/settings.h"
#include "kvrcommon/str.h"
#include "kvrcomms/address.h"
#include "kvrcomms/comms.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/params.h"

namespace {

// Splits an item's parameter string into host, path and port, sends a single GET through
// get_http_page and turns the outcome into a result. The three item functions differ in what they
// keep: the trimmed response, the elapsed time or the matching part. Bad parameters give
// SYSINFO_FAIL before any connection is made, while a failed fetch still gives SYSINFO_OK with
// "EOF" or 0.
constexpr size_t PORT_LEN = 8;
constexpr size_t LENGTH_LEN = 16;
constexpr unsigned short DEFAULT_PORT = 80;
constexpr size_t PAGE_LEN = 65536;
constexpr size_t REGEXP_PAGE_LEN = 1048576;
constexpr uint64_t MAX_MATCH_LEN = 65535;

// The parameters shared by the three keys: host (required), path, port.
struct page_params {
  char host[MAX_STRING_LEN];
  char path[MAX_STRING_LEN];
  unsigned short port;
};

// The digits of a port that passed is_uint (blanks may stand around them),
// taken modulo 2^16, as a port given above 65535 is.
unsigned short wrap_port(const char *text) {
  const char *p = text;
  while (*p == ' ') p++;
  unsigned value = 0;
  for (; *p >= '0' && *p <= '9'; p++) value = (value * 10 + static_cast<unsigned>(*p - '0')) & 0xFFFF;
  return static_cast<unsigned short>(value);
}

// Reads host, path and port of a key that takes at most max_params.
bool get_page_params(const char *param, int max_params, page_params *out) {
  char port[PORT_LEN];
  if (too_many_params(param, max_params) || !param_text(param, 1, out->host, sizeof(out->host)) ||
      *out->host == '\0' || !param_text_optional(param, 2, out->path, sizeof(out->path)) ||
      !param_text_optional(param, 3, port, sizeof(port)))
    return false;
  // Host and path go into the request as they are: a line break would end
  // the request line and let the key write headers of its own.
  if (kvr_has_control_char(out->host) || kvr_has_control_char(out->path)) return false;
  if (*port == '\0') {
    out->port = DEFAULT_PORT;
    return true;
  }
  if (is_uint(port) != SUCCEED) return false;
  out->port = wrap_port(port);
  return true;
}

// Reads the optional length of web.page.regexp (default and cap 65535).
bool get_length_param(const char *param, uint64_t *length) {
  char text[LENGTH_LEN];
  if (!param_text_optional(param, 5, text, sizeof(text))) return false;
  if (*text == '\0') {
    *length = MAX_MATCH_LEN;
    return true;
  }
  // At most 15 characters fit in text, so strtoull cannot overflow. A length of 70000 is lowered
  // to 65535.
  if (is_uint(text) != SUCCEED) return false;
  *length = std::min<uint64_t>(strtoull(text, nullptr, 10), MAX_MATCH_LEN);
  return true;
}

char *eof_text() { return kvr_strdup(nullptr, "EOF"); }

// The page buffers come from kvr_malloc and may be handed on to a result, so they are released
// with free and not with delete.
struct heap_deleter {
  void operator()(char *p) const { ::free(p); }
};

}  // namespace

int get_http_page(const char *host, const char *path, unsigned short port, char *buffer, size_t max_buf_len) {
  kavrel_log(LVL_DEBUG, "In %s() host:'%s' path:'%s' port:%hu", __func__, host, path, port);
  kvr_sock_t s;
  int ret = SYSINFO_FAIL;
  if (kvr_tcp_connect(&s, CONFIG_SOURCE_IP, host, port, CONFIG_TIMEOUT) == FAIL) {
    kavrel_log(LVL_DEBUG, "HTTP get error: %s", kvr_tcp_strerror());
    return ret;
  }
  char request[MAX_STRING_LEN];
  // An IPv6 literal is bracketed in the Host header, where its colons would
  // otherwise read as a port.
  bool literal6 = is_ip6(host) == SUCCEED;
  kvr_snprintf(request, sizeof(request), "GET /%s HTTP/1.1\r\nHost: %s%s%s\r\nConnection: close\r\n\r\n", path,
               literal6 ? "[" : "", host, literal6 ? "]" : "");
  char *page;
  if (kvr_tcp_send_ext(&s, request, 0, 0) == FAIL || kvr_tcp_recv_ext(&s, &page, KVR_TCP_TO_EOF, 0) == FAIL) {
    kavrel_log(LVL_DEBUG, "HTTP get error: %s", kvr_tcp_strerror());
  } else {
    if (buffer != nullptr) kvr_strlcpy(buffer, page, max_buf_len);
    ret = SYSINFO_OK;
  }
  kvr_tcp_close(&s);
  return ret;
}

int WEB_PAGE_GET(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  page_params p;
  if (!get_page_params(param, 3, &p)) return SYSINFO_FAIL;
  std::unique_ptr<char, heap_deleter> page{static_cast<char *>(kvr_malloc(nullptr, PAGE_LEN))};
  if (get_http_page(p.host, p.path, p.port, page.get(), PAGE_LEN) == SYSINFO_OK) {
    kvr_rtrim(page.get(), "\r\n");
    // release() hands the buffer to the result; otherwise page would free it on return.
    SET_TEXT_RESULT(result, page.release());
  } else {
    SET_TEXT_RESULT(result, eof_text());
  }
  return SYSINFO_OK;
}

int WEB_PAGE_PERF(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  page_params p;
  if (!get_page_params(param, 3, &p)) return SYSINFO_FAIL;
  double start = kvr_time();
  bool fetched = get_http_page(p.host, p.path, p.port, nullptr, 0) == SYSINFO_OK;
  // The time covers connecting, sending and receiving to the end. A failed fetch reports 0.0.
  SET_DBL_RESULT(result, fetched ? kvr_time() - start : 0.0);
  return SYSINFO_OK;
}

int WEB_PAGE_REGEXP(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  page_params p;
  char regexp[MAX_STRING_LEN];
  uint64_t length;
  if (!get_page_params(param, 5, &p) || !param_text(param, 4, regexp, sizeof(regexp)) || *regexp == '\0' ||
      !get_length_param(param, &length))
    return SYSINFO_FAIL;
  std::unique_ptr<char, heap_deleter> page{static_cast<char *>(kvr_malloc(nullptr, REGEXP_PAGE_LEN))};
  char *found = nullptr;
  int match_len = 0;
  if (get_http_page(p.host, p.path, p.port, page.get(), REGEXP_PAGE_LEN) == SYSINFO_OK)
    found = kvr_regexp_match(page.get(), regexp, &match_len);
  // A failed fetch and a page without a match end up here alike.
  if (found == nullptr) {
    SET_STR_RESULT(result, eof_text());
    return SYSINFO_OK;
  }
  // The shorter of match and requested length wins: a match of 10 bytes with length 4 stores 4.
  // The copy is made by count and terminated by hand, since the match ends at match_len and not at
  // a terminator.
  size_t len = std::min<uint64_t>(static_cast<uint64_t>(match_len), length);
  char *value = static_cast<char *>(kvr_malloc(nullptr, len + 1));
  memcpy(value, found, len);
  value[len] = '\0';
  SET_STR_RESULT(result, value);
  return SYSINFO_OK;
}
