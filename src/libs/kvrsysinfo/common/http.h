// Web page items (web.page.*): one page fetched over plain HTTP/1.1.
#pragma once

#include <cstddef>

#include "kvrsysinfo/sysinfo.h"

// Fetches http://host:port/path, reading until the server closes, within the
// configured Timeout. SYSINFO_OK when the response arrived; when `buffer` is
// given it receives the response cut to max_buf_len - 1 bytes. SYSINFO_FAIL
// on a connect, send or receive failure.
int get_http_page(const char *host, const char *path, unsigned short port, char *buffer, size_t max_buf_len);

int WEB_PAGE_GET(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int WEB_PAGE_PERF(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
int WEB_PAGE_REGEXP(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);
