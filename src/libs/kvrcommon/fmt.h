// Formatted text: bounded formatting that reports what it stored, heap
// formatting that may take its own old string as an argument, and the
// standard-error line of kvr_error.
#pragma once

#include <cstdarg>
#include <cstddef>

// Program name used as the prefix of standard-error lines; set by main.
extern const char *progname;

// Formats into `str` (count >= 1 bytes), always terminates it and returns the
// number of characters stored.
size_t kvr_vsnprintf(char *str, size_t count, const char *fmt, va_list args);
size_t kvr_snprintf(char *str, size_t count, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Returns a new heap string holding the formatted text; frees `dest` after
// formatting, so `dest` may also be one of the arguments.
char *kvr_dvsprintf(char *dest, const char *fmt, va_list args);
char *kvr_dsprintf(char *dest, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes "progname [pid]: message\n" to standard error and flushes it, and
// hands the same line to the error sink when one is set.
void kvr_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The error sink receives a copy of every kvr_error line (the daemon's start
// report sets one while it starts); null removes it.
using kvr_error_sink_t = void (*)(const char *line, size_t len);
void kvr_set_error_sink(kvr_error_sink_t sink);
// Hands "progname [pid]: " `prefix` and the formatted message to the error
// sink only (a line that is not written to standard error); nothing when no
// sink is set.
void kvr_error_to_sink(const char *prefix, const char *fmt, va_list args);

// Sets the title that ps shows, "progname: " followed by the formatted text,
// cut to the original argument and environment area.
void kvr_setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Remembers the argument and environment area that kvr_setproctitle may reuse.
void kvr_init_proctitle(int argc, char **argv);
