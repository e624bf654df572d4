// Validators and converters for numbers, IPv4 addresses and host names.
// They accept exactly the documented shapes: no signs, exponents or hex
// unless stated.
#pragma once

#include <cstddef>
#include <cstdint>

int is_ip4(const char *ip);
int is_double(const char *str);
int is_uint(const char *str);
// Checks at most n characters; on SUCCEED stores the value when value != null.
int is_uint64_n(const char *str, size_t n, uint64_t *value);
int is_ushort(const char *str, unsigned short *value);
// Decimal with an optional multiplier suffix from `suffixes` (K M G T s m h d w).
int str2uint64(const char *str, const char *suffixes, uint64_t *value);
int is_hostname_char(char c);
// Removes trailing zeros of a decimal fraction in place (1.500 -> 1.5, 2.0 -> 2).
void del_zeroes(char *s);
