// The item framework: results, registry rows, evaluation flags and the one
// entry through which every request is evaluated. The registry is built by
// the main process before the workers are forked and read-only afterwards.
#pragma once

#include <cstdint>

#include "kvrsysinfo/key.h"

inline constexpr int RESULT_UI64 = 1;
inline constexpr int RESULT_DBL = 2;
inline constexpr int RESULT_STR = 4;
inline constexpr int RESULT_TEXT = 8;
inline constexpr int RESULT_MSG = 16;

struct AGENT_RESULT {
  int type;
  uint64_t ui64;
  double dbl;
  char *str;
  char *text;
  char *msg;
};

inline constexpr int SYSINFO_OK = 0;
inline constexpr int SYSINFO_FAIL = 1;

inline constexpr unsigned METRIC_HAS_PARAMS = 1;

inline constexpr unsigned EVAL_TEST = 1;
inline constexpr unsigned EVAL_USE_TEST_PARAMS = 2;
inline constexpr unsigned EVAL_LOCAL = 4;

// Size of the buffers in which requests, key names, parameter strings and
// extracted parameters are handled.
inline constexpr int MAX_STRING_LEN = 2048;

using kvr_metric_func_t = int (*)(const char *cmd, const char *param, unsigned flags, AGENT_RESULT *result);

struct KVR_METRIC {
  const char *key;
  unsigned flags;
  kvr_metric_func_t function;
  const char *main_param;
  const char *test_param;
};

// Mode dispatch row of the platform items: the first row whose mode equals
// the requested word is called; the table ends with a null mode.
struct MODE_FUNCTION {
  const char *mode;
  kvr_metric_func_t function;
};

void init_metrics();
void add_metric(const KVR_METRIC *new_metric);
// Registers a user parameter and returns SUCCEED; FAIL for a key that is
// refused and skipped (logged as a warning); USER_PARAMETER_DUPLICATE, after
// a critical line, for a key name that exists already, which the agent's
// start treats as fatal.
inline constexpr int USER_PARAMETER_DUPLICATE = -7;
int add_user_parameter(const char *key, const char *command);
void free_metrics();

void init_result(AGENT_RESULT *result);
void free_result(AGENT_RESULT *result);
// Returns the member of `type`, converting into it when needed, or null.
void *get_result_value_by_type(AGENT_RESULT *result, int type);

// Evaluates one request; SUCCEED with a value or NOTSUPPORTED with the
// message "KVR_NOTSUPPORTED".
int process(const char *in_command, unsigned flags, AGENT_RESULT *result);

// Substitutes $0..$9 of `param` into `cmd`; SUCCEED, or FAIL with `error` set.
int replace_param(const char *cmd, const char *param, char *out, int outlen, char *error, int max_error_len);

void test_parameter(const char *key, unsigned flags);
void test_parameters();

// Result setters: the STR, TEXT and MSG forms take ownership of a heap text.
inline void SET_UI64_RESULT(AGENT_RESULT *r, uint64_t v) {
  r->type |= RESULT_UI64;
  r->ui64 = v;
}
inline void SET_DBL_RESULT(AGENT_RESULT *r, double v) {
  r->type |= RESULT_DBL;
  r->dbl = v;
}
inline void SET_STR_RESULT(AGENT_RESULT *r, char *v) {
  r->type |= RESULT_STR;
  r->str = v;
}
inline void SET_TEXT_RESULT(AGENT_RESULT *r, char *v) {
  r->type |= RESULT_TEXT;
  r->text = v;
}
inline void SET_MSG_RESULT(AGENT_RESULT *r, char *v) {
  r->type |= RESULT_MSG;
  r->msg = v;
}
