// Process items: proc.num counts and proc.mem sizes up the processes that
// pass a set of filters. Every request walks /proc afresh, reading each
// process's record through the platform layer, and gives up when Timeout
// has passed; nothing is kept.
#include "kvrsysinfo/solaris/proc.h"

#include <dirent.h>
#include <pwd.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "kvrcommon/clock.h"
#include "kvrcommon/owners.h"
#include "kvrcommon/regexp.h"
#include "kvrcommon/settings.h"
#include "kvrplatform/psinfo.h"
#include "kvrplatform/root.h"
#include "kvrsysinfo/params.h"

namespace {

inline constexpr int PROC_STATE_ALL = 0;
inline constexpr int PROC_STATE_RUN = 1;
inline constexpr int PROC_STATE_SLEEP = 2;
inline constexpr int PROC_STATE_ZOMB = 3;

enum mem_mode { MEM_SUM, MEM_AVG, MEM_MAX, MEM_MIN };

// The filters of one request; empty texts filter nothing.
struct proc_filter {
  char name[MAX_STRING_LEN];
  bool by_user;
  uid_t uid;
  int state;
  char cmdline[MAX_STRING_LEN];
};

// Reads name, user and command line (parameters 1, 2 and 4) and looks the
// user up; false for an unknown user.
bool read_filter(const char *param, proc_filter *f) {
  char user[MAX_STRING_LEN];
  param_text(param, 1, f->name, sizeof(f->name));
  param_text(param, 2, user, sizeof(user));
  param_text(param, 4, f->cmdline, sizeof(f->cmdline));
  f->by_user = user[0] != '\0';
  f->state = PROC_STATE_ALL;
  if (!f->by_user) return true;
  const passwd *pw = getpwnam(user);
  if (pw == nullptr) return false;
  f->uid = pw->pw_uid;
  return true;
}

bool decode_state(const char *word, int *state) {
  static constexpr struct {
    const char *word;
    int state;
  } states[] = {{"", PROC_STATE_ALL}, {"all", PROC_STATE_ALL}, {"run", PROC_STATE_RUN},
                {"sleep", PROC_STATE_SLEEP}, {"zomb", PROC_STATE_ZOMB}};
  for (const auto &s : states) {
    if (strcmp(word, s.word) == 0) {
      *state = s.state;
      return true;
    }
  }
  return false;
}

bool decode_mem_mode(const char *word, mem_mode *mode) {
  static constexpr struct {
    const char *word;
    mem_mode mode;
  } modes[] = {{"", MEM_SUM}, {"sum", MEM_SUM}, {"avg", MEM_AVG}, {"max", MEM_MAX}, {"min", MEM_MIN}};
  for (const auto &m : modes) {
    if (strcmp(word, m.word) == 0) {
      *mode = m.mode;
      return true;
    }
  }
  return false;
}

bool state_matches(int state, char pr_state) {
  switch (state) {
    case PROC_STATE_RUN: return pr_state == SRUN || pr_state == SONPROC;
    case PROC_STATE_SLEEP: return pr_state == SSLEEP;
    case PROC_STATE_ZOMB: return pr_state == SZOMB;
    default: return true;
  }
}

bool passes(const proc_filter &f, const psinfo_t &psi) {
  if (f.name[0] != '\0' && strcmp(f.name, psi.pr_fname) != 0) return false;
  if (f.by_user && f.uid != psi.pr_uid) return false;
  if (!state_matches(f.state, psi.pr_lwp.pr_state)) return false;
  return f.cmdline[0] == '\0' || kvr_regexp_match(psi.pr_psargs, f.cmdline, nullptr) != nullptr;
}

// Calls visit(psi) for every process of /proc that passes `f`; false when
// /proc cannot be opened or Timeout passes first. Processes that vanish or
// cannot be read are skipped. Only numeric entries are processes: "self" and "thread-self"
// would count the caller a second time.
template <typename Visit>
bool walk_processes(const proc_filter &f, Visit visit) {
  char path[MAX_STRING_LEN];
  if (!kvr_platform_path(path, sizeof(path), "/proc")) return false;
  kvr_dir_owner dir(opendir(path));
  if (dir == nullptr) return false;
  double start = kvr_time();
  psinfo_t psi;
  while (const dirent *entry = readdir(dir.get())) {
    if (kvr_time() - start > CONFIG_TIMEOUT) return false;
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    if (kvr_psinfo_read(entry->d_name, &psi) != static_cast<ssize_t>(sizeof(psi))) continue;
    if (passes(f, psi)) visit(psi);
  }
  return true;
}

}  // namespace

int PROC_NUM(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  if (too_many_params(param, 4)) return SYSINFO_FAIL;
  proc_filter f;
  char state[MAX_STRING_LEN];
  param_text(param, 3, state, sizeof(state));
  if (!read_filter(param, &f) || !decode_state(state, &f.state)) return SYSINFO_FAIL;
  uint64_t count = 0;
  if (!walk_processes(f, [&count](const psinfo_t &) { count++; })) return SYSINFO_FAIL;
  SET_UI64_RESULT(result, count);
  return SYSINFO_OK;
}

int PROC_MEM(const char *, const char *param, unsigned, AGENT_RESULT *result) {
  if (too_many_params(param, 4)) return SYSINFO_FAIL;
  proc_filter f;
  char word[MAX_STRING_LEN];
  mem_mode mode;
  param_text(param, 3, word, sizeof(word));
  if (!read_filter(param, &f) || !decode_mem_mode(word, &mode)) return SYSINFO_FAIL;
  double figure = 0;
  uint64_t matches = 0;
  auto visit = [&](const psinfo_t &psi) {
    double size = static_cast<double>(psi.pr_size) * 1024;
    if (matches++ == 0)
      figure = size;
    else if (mode == MEM_SUM || mode == MEM_AVG)
      figure += size;
    else if (mode == MEM_MAX ? size > figure : size < figure)
      figure = size;
  };
  if (!walk_processes(f, visit)) return SYSINFO_FAIL;
  if (mode == MEM_AVG)
    SET_DBL_RESULT(result, matches == 0 ? 0.0 : figure / static_cast<double>(matches));
  else
    SET_UI64_RESULT(result, static_cast<uint64_t>(figure));
  return SYSINFO_OK;
}
