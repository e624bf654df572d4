// AGENT_RESULT lifetime and conversions between its value types. A converted
// value keeps the one it came from; texts are owned by the result.
#include <cassert>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "kvrcommon/codes.h"
#include "kvrcommon/fmt.h"
#include "kvrcommon/mem.h"
#include "kvrcommon/num.h"
#include "kvrcommon/str.h"
#include "kvrsysinfo/sysinfo.h"

void init_result(AGENT_RESULT *result) {
  result->type = 0;
  result->ui64 = 0;
  result->dbl = 0;
  result->str = nullptr;
  result->text = nullptr;
  result->msg = nullptr;
}

void free_result(AGENT_RESULT *result) {
  if (result->type & RESULT_STR) free(result->str);
  if (result->type & RESULT_TEXT) free(result->text);
  if (result->type & RESULT_MSG) free(result->msg);
  init_result(result);
}

namespace {

// The text a number is read from: str, or text when str is not set; trimmed
// in place as the conversions require.
char *numeric_source(AGENT_RESULT *result) {
  char *src = nullptr;
  if (result->type & RESULT_STR)
    src = result->str;
  else if (result->type & RESULT_TEXT)
    src = result->text;
  if (src == nullptr) return nullptr;
  kvr_rtrim(src, " \"");
  kvr_ltrim(src, " \"+");
  return src;
}

bool convert_to_ui64(AGENT_RESULT *result) {
  if (result->type & RESULT_DBL) {
    double d = result->dbl;
    // Out-of-range doubles saturate instead of invoking undefined behaviour.
    result->ui64 = d <= 0 || d != d ? 0 : d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(d);
  } else {
    char *src = numeric_source(result);
    if (src == nullptr) return false;
    del_zeroes(src);
    uint64_t value;
    if (is_uint64_n(src, 21, &value) != SUCCEED) return false;
    result->ui64 = value;
  }
  result->type |= RESULT_UI64;
  return true;
}

bool convert_to_dbl(AGENT_RESULT *result) {
  if (result->type & RESULT_UI64) {
    result->dbl = static_cast<double>(result->ui64);
  } else {
    char *src = numeric_source(result);
    if (src == nullptr || is_double(src) != SUCCEED) return false;
    result->dbl = atof(src);
  }
  result->type |= RESULT_DBL;
  return true;
}

// Formats the numeric member (ui64 first, then dbl) as a heap text, or null.
char *number_text(const AGENT_RESULT *result) {
  if (result->type & RESULT_UI64) return kvr_dsprintf(nullptr, "%" PRIu64, result->ui64);
  if (result->type & RESULT_DBL) return kvr_dsprintf(nullptr, "%lf", result->dbl);
  return nullptr;
}

bool convert_to_str(AGENT_RESULT *result) {
  char *value;
  if (result->type & RESULT_TEXT) {
    size_t len = strcspn(result->text, "\r\n");
    value = static_cast<char *>(kvr_malloc(nullptr, len + 1));
    memcpy(value, result->text, len);
    value[len] = '\0';
  } else {
    value = number_text(result);
  }
  if (value == nullptr) return false;
  SET_STR_RESULT(result, value);
  return true;
}

bool convert_to_text(AGENT_RESULT *result) {
  char *value = (result->type & RESULT_STR) ? kvr_strdup(nullptr, result->str) : number_text(result);
  if (value == nullptr) return false;
  SET_TEXT_RESULT(result, value);
  return true;
}

}  // namespace

void *get_result_value_by_type(AGENT_RESULT *result, int type) {
  assert(result != nullptr);
  switch (type) {
    case RESULT_UI64:
      return (result->type & RESULT_UI64) || convert_to_ui64(result) ? &result->ui64 : nullptr;
    case RESULT_DBL:
      return (result->type & RESULT_DBL) || convert_to_dbl(result) ? &result->dbl : nullptr;
    case RESULT_STR:
      return (result->type & RESULT_STR) || convert_to_str(result) ? &result->str : nullptr;
    case RESULT_TEXT:
      return (result->type & RESULT_TEXT) || convert_to_text(result) ? &result->text : nullptr;
    case RESULT_MSG:
      return (result->type & RESULT_MSG) ? &result->msg : nullptr;
    default:
      return nullptr;
  }
}
