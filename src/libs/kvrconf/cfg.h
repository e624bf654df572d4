// The table-driven configuration file parser: "parameter=value" lines with
// comments and "Include" of files and directories, read into the variables
// that the caller's table names. The parser keeps no state between calls.
#pragma once

// Value types of a table row.
inline constexpr int CFG_TYPE_INTEGER = 0;
inline constexpr int CFG_TYPE_TEXT = 1;
inline constexpr int CFG_TYPE_TEXT_LIST = 2;

inline constexpr int CFG_OPTIONAL = 0;
inline constexpr int CFG_MANDATORY = 1;

// File requirement.
inline constexpr int CFG_MUST_EXIST = 0;
inline constexpr int CFG_MAY_BE_MISSING = 1;
// Strictness about parameters the table does not name.
inline constexpr int CFG_UNKNOWN_IGNORED = 0;
inline constexpr int CFG_UNKNOWN_FATAL = 1;

// Nesting limit of "Include"; the caller's file is level 1.
inline constexpr int CFG_MAX_INCLUDE_LEVEL = 10;
// Lines are read into a buffer of this size; longer lines arrive in pieces.
inline constexpr int CFG_LINE_BUFFER_LEN = 2048;

// Result of the workers below after a fatal problem has been reported on
// standard error; parse_cfg_file turns it into exit status 1.
inline constexpr int CFG_FATAL = 1;

// One row of a parameter table; a table ends with a row whose parameter is
// null. `variable` points at an int (integer rows), a char * owning its heap
// text (text rows) or a string array initialised by the caller (text lists).
// `max` 0 means no upper limit.
struct cfg_line {
  const char *parameter;
  void *variable;
  int type;
  int mandatory;
  int min;
  int max;
};

// Parses `cfg_file` (may be null: only the mandatory check runs) against
// `cfg`. Returns SUCCEED, or FAIL when an "Include" failed (the lines read up
// to it stay applied); every other problem ends the process with status 1
// after one message on standard error.
int parse_cfg_file(const char *cfg_file, cfg_line *cfg, int optional, int strict);

// The recursive worker: `level` is the including file's level (0 for the
// caller's file). Returns SUCCEED, FAIL or CFG_FATAL.
int __parse_cfg_file(const char *cfg_file, cfg_line *cfg, int level, int optional, int strict);
// Parses the file or every regular file of the directory `path` named by an
// "Include" line of a file at `level`. Returns SUCCEED, FAIL or CFG_FATAL.
int parse_cfg_object(const char *path, cfg_line *cfg, int level, int strict);
