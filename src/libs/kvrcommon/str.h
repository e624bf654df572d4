// String helpers: bounded copies, trimming, case-insensitive search, hex
// digits, growing strings, string arrays and error texts. The static error
// text buffer is per process.
#pragma once

#include <cstddef>

size_t kvr_strlcpy(char *dst, const char *src, size_t siz);
size_t kvr_strlcat(char *dst, const char *src, size_t siz);

// Removes characters of `charlist` from the right end; returns how many.
int kvr_rtrim(char *str, const char *charlist);
// Removes characters of `charlist` from the left end, moving the rest.
void kvr_ltrim(char *str, const char *charlist);
// Returns the first case-insensitive occurrence of `needle` in `haystack`.
char *kvr_strcasestr(const char *haystack, const char *needle);
void kvr_strupper(char *str);
// True when `str` holds a control character (a byte below 0x20, or 0x7F).
bool kvr_has_control_char(const char *str);

char kvr_num2hex(unsigned char c);
unsigned char kvr_hex2num(char c);

// Appends at most n characters of src to the growing string (*str, *alloc_len,
// *offset), doubling the buffer as needed.
void kvr_strncpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src, size_t n);
void kvr_strcpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src);

// Null-terminated heap arrays of heap strings.
void kvr_strarr_init(char ***arr);
void kvr_strarr_add(char ***arr, const char *entry);
void kvr_strarr_free(char **arr);

// Returns "[errnum] message" in a static per-process buffer.
const char *kvr_strerror(int errnum);
// Returns kvr_strerror(errno); the argument is ignored on this platform.
const char *strerror_from_system(unsigned long error);
