// Item key syntax: a key name of [A-Za-z0-9._-], optionally followed by a
// bracketed parameter string. These routines never allocate and always
// terminate the caller's buffers.
#pragma once

#include <cstddef>

inline constexpr int KEY_PARSE_ERROR = 0;
inline constexpr int KEY_NO_PARAMS = 1;
inline constexpr int KEY_WITH_PARAMS = 2;

int is_key_char(unsigned char c);
// Splits `command` into name and parameter string; either buffer may be null.
int parse_command(const char *command, char *cmd, size_t cmd_max_len, char *param, size_t param_max_len);
// Number of parameters: 0 for null or malformed, 1 for the empty string.
int num_param(const char *param);
// Copies parameter `num` (from 1) into buf; 0 on success, 1 on failure (buf
// then holds the empty text).
int get_param(const char *param, int num, char *buf, size_t max_len);
