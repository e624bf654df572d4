// The configuration file parser (see cfg.h). It runs in the process started
// from the command line, before the log is opened, so every message goes to
// standard error; nothing it reads is shared with other processes except
// through the variables, which the workers inherit.
#include "kvrconf/cfg.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcommon/owners.h"
#include "kvrcommon/str.h"
#include "kvrlog/log.h"

namespace {

constexpr char kIncludeParameter[] = "Include";
constexpr char kSizeSuffixes[] = "KMGT";
// A value of exactly 2 GiB (as written "2G") stands for the largest int.
constexpr uint64_t kTwoGiB = 2147483648ULL;

// Where a line came from, for the messages that name it.
struct cfg_position {
  const char *file;
  int line;
};

const char *shown(const char *cfg_file) { return cfg_file != nullptr ? cfg_file : "(null)"; }

// Converts `value` for an integer row; false when it is no number, out of
// the row's range or beyond what the int variable holds.
bool convert_integer(const cfg_line &row, const char *value, int *out) {
  uint64_t v;
  if (str2uint64(value, kSizeSuffixes, &v) != SUCCEED) return false;
  if (v == kTwoGiB) v = INT_MAX;
  if (v < static_cast<uint64_t>(row.min)) return false;
  if (row.max != 0 && v > static_cast<uint64_t>(row.max)) return false;
  if (v > static_cast<uint64_t>(INT_MAX)) return false;
  *out = static_cast<int>(v);
  return true;
}

// Stores `value` in the row's variable; SUCCEED or CFG_FATAL.
int store_value(const cfg_line &row, const char *value, const cfg_position &at) {
  switch (row.type) {
    case CFG_TYPE_TEXT: {
      char **text = static_cast<char **>(row.variable);
      *text = kvr_strdup(*text, value);
      return SUCCEED;
    }
    case CFG_TYPE_INTEGER: {
      int converted;
      if (!convert_integer(row, value, &converted)) {
        kvr_error("wrong value of [%s] in config file [%s], line %d", row.parameter, at.file, at.line);
        return CFG_FATAL;
      }
      *static_cast<int *>(row.variable) = converted;
      return SUCCEED;
    }
    case CFG_TYPE_TEXT_LIST:
      kvr_strarr_add(static_cast<char ***>(row.variable), value);
      return SUCCEED;
    default:
      assert(!"unknown configuration parameter type");
      return CFG_FATAL;
  }
}

// Applies one parameter to every table row of that name; SUCCEED or CFG_FATAL.
int apply_parameter(cfg_line *cfg, const char *name, const char *value, int strict, const cfg_position &at) {
  bool matched = false;
  for (const cfg_line *row = cfg; row->parameter != nullptr; row++) {
    if (strcmp(row->parameter, name) != 0) continue;
    matched = true;
    kavrel_log(LVL_DEBUG, "accepted configuration parameter: '%s' = '%s'", name, value);
    if (store_value(*row, value, at) != SUCCEED) return CFG_FATAL;
  }
  if (!matched && strict == CFG_UNKNOWN_FATAL) {
    kvr_error("unknown parameter [%s] in config file [%s], line %d", name, at.file, at.line);
    return CFG_FATAL;
  }
  return SUCCEED;
}

// Handles one line read from a file at `level`; SUCCEED, FAIL (an Include
// failed) or CFG_FATAL.
int parse_line(char *line, cfg_line *cfg, int level, int strict, const cfg_position &at) {
  kvr_ltrim(line, " \t");
  kvr_rtrim(line, " \t\r\n");
  if (*line == '\0' || *line == '#') return SUCCEED;
  char *eq = strchr(line, '=');
  if (eq == nullptr) {
    kvr_error("invalid entry [%s] (not following \"parameter=value\" notation) in config file [%s], line %d", line,
              at.file, at.line);
    return CFG_FATAL;
  }
  *eq = '\0';
  char *name = line, *value = eq + 1;
  kvr_rtrim(name, " \t\r\n");
  kvr_ltrim(value, " \t");
  kavrel_log(LVL_DEBUG, "cfg: para: [%s] val [%s]", name, value);
  if (strcmp(name, kIncludeParameter) == 0) return parse_cfg_object(value, cfg, level, strict);
  return apply_parameter(cfg, name, value, strict, at);
}

int read_lines(FILE *f, const char *cfg_file, cfg_line *cfg, int level, int strict) {
  char line[CFG_LINE_BUFFER_LEN];
  for (cfg_position at{cfg_file, 1}; fgets(line, sizeof(line), f) != nullptr; at.line++) {
    int rc = parse_line(line, cfg, level, strict, at);
    if (rc != SUCCEED) return rc;
  }
  return SUCCEED;
}

// Every mandatory row must have been given a value; SUCCEED or CFG_FATAL.
int check_mandatory(const char *cfg_file, const cfg_line *cfg) {
  for (const cfg_line *row = cfg; row->parameter != nullptr; row++) {
    if (row->mandatory != CFG_MANDATORY) continue;
    assert(row->type != CFG_TYPE_TEXT_LIST);
    bool missing = row->type == CFG_TYPE_INTEGER ? *static_cast<int *>(row->variable) == 0
                                                  : *static_cast<char **>(row->variable) == nullptr;
    if (missing) {
      kvr_error("missing mandatory parameter [%s] in config file [%s]", row->parameter, shown(cfg_file));
      return CFG_FATAL;
    }
  }
  return SUCCEED;
}

int report_path_error(const char *path) {
  // The format's own line feed, which leaves an empty line after the
  // message, is part of the text that readers of the error output know:
  // it stays.
  kvr_error("%s: %s\n", path, kvr_strerror(errno));
  return FAIL;
}

int parse_cfg_dir(const char *path, cfg_line *cfg, int level, int strict) {
  DIR *dir = opendir(path);
  if (dir == nullptr) return report_path_error(path);
  kvr_dir_owner owner(dir);
  int rc = SUCCEED;
  while (const dirent *entry = readdir(dir)) {
    std::string entry_path = std::string(path) + "/" + entry->d_name;
    struct stat st {};
    if (stat(entry_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    rc = __parse_cfg_file(entry_path.c_str(), cfg, level, CFG_MUST_EXIST, strict);
    if (rc != SUCCEED) break;
  }
  if (closedir(owner.release()) != 0 && rc == SUCCEED) return report_path_error(path);
  return rc;
}

}  // namespace

int parse_cfg_object(const char *path, cfg_line *cfg, int level, int strict) {
  struct stat st {};
  if (stat(path, &st) != 0) return report_path_error(path);
  if (S_ISDIR(st.st_mode)) return parse_cfg_dir(path, cfg, level, strict);
  return __parse_cfg_file(path, cfg, level, CFG_MUST_EXIST, strict);
}

int __parse_cfg_file(const char *cfg_file, cfg_line *cfg, int level, int optional, int strict) {
  assert(cfg != nullptr);
  int own_level = level + 1;
  if (own_level > CFG_MAX_INCLUDE_LEVEL) {
    kvr_error("Recursion detected! Skipped processing of '%s'.", shown(cfg_file));
    return FAIL;
  }
  int rc = SUCCEED;
  if (cfg_file != nullptr) {
    kvr_file_owner f(fopen(cfg_file, "re"));
    if (f == nullptr) {
      if (optional == CFG_MAY_BE_MISSING) return SUCCEED;
      kvr_error("cannot open config file [%s]: %s", cfg_file, kvr_strerror(errno));
      return CFG_FATAL;
    }
    rc = read_lines(f.get(), cfg_file, cfg, own_level, strict);
    if (rc == CFG_FATAL) return rc;
  }
  if (level == 0 && check_mandatory(cfg_file, cfg) != SUCCEED) return CFG_FATAL;
  return rc;
}

int parse_cfg_file(const char *cfg_file, cfg_line *cfg, int optional, int strict) {
  int rc = __parse_cfg_file(cfg_file, cfg, 0, optional, strict);
  if (rc == CFG_FATAL) exit(1);
  return rc;
}
