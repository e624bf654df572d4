// The per-process information record that the process items and psprobe
// read: a fixed 416-byte psinfo_t filled for one /proc entry from the
// process's files under the platform root. Nothing is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Process states of pr_lwp.pr_state.
inline constexpr char SSLEEP = 1;
inline constexpr char SRUN = 2;
inline constexpr char SZOMB = 3;
inline constexpr char SSTOP = 4;
inline constexpr char SIDL = 5;
inline constexpr char SONPROC = 6;

inline constexpr size_t PRFNSZ = 16; // short name, terminator included
inline constexpr size_t PRARGSZ = 80; // initial arguments, terminator included

// State of the process's representative thread.
struct lwpsinfo_t {
  int pr_flag;
  int pr_lwpid;
  char pr_state; // SSLEEP, SRUN, SZOMB, SSTOP
  char pr_sname; // the kernel's state letter
  char pr_pad[6];
  uint64_t pr_reserved[9];
};

struct psinfo_t {
  int pr_flag;
  int pr_nlwp;   // number of threads
  pid_t pr_pid;
  pid_t pr_ppid;
  pid_t pr_pgid;
  pid_t pr_sid;
  uid_t pr_uid;  // real user ID
  uid_t pr_euid; // effective user ID
  gid_t pr_gid;  // real group ID
  gid_t pr_egid; // effective group ID
  size_t pr_size;   // size of the process image in kilobytes
  size_t pr_rssize; // resident set size in kilobytes
  char pr_fname[PRFNSZ];   // short name, at most 15 characters
  char pr_psargs[PRARGSZ]; // first 79 characters of the command line
  uint64_t pr_start;       // start time in clock ticks after boot
  lwpsinfo_t pr_lwp;
  char pr_reserved[168];
};

static_assert(sizeof(psinfo_t) == 416, "the process record is 416 bytes");

// Fills `psi` for the /proc entry `entry` (a process ID as text) and returns
// sizeof(psinfo_t), or -1 with errno set when the process is gone or its
// files cannot be read (the record is then unspecified).
ssize_t kvr_psinfo_read(const char *entry, psinfo_t *psi);

// Whether a process other than this one runs as `pid`. A zombie has ended,
// whether or not its parent has collected it yet; this process's own pid
// names an earlier process that had it (pids repeat from run to run, as in
// a container), which has ended too. A process whose record cannot be read
// for another reason than its absence is taken to run, so that a caller in
// doubt keeps what the process may use.
bool kvr_other_process_runs(pid_t pid);

// Parsers of the per-process texts, false when the text is not of that shape.
// "pid (name) S ppid pgrp session ...": short name, state, ids, threads,
// start time, image size in bytes and resident pages.
bool kvr_parse_pid_stat(const char *text, size_t len, psinfo_t *psi, uint64_t pagesize);
// The "Uid:" and "Gid:" lines of the status text: real and effective ids.
bool kvr_parse_pid_status(const char *text, size_t len, psinfo_t *psi);
// The NUL-separated command line of `len` bytes into pr_psargs (blanks
// between arguments, trailing NULs dropped, then cut to 79 characters, so
// that a blank before a further argument is kept); the short name when
// empty.
void kvr_fill_psargs(const char *cmdline, size_t len, psinfo_t *psi);
