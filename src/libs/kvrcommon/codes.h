// Generic result codes shared by every part of the agent, and their names
// for debug lines.
#pragma once

inline constexpr int SUCCEED = 0;
inline constexpr int FAIL = -1;
inline constexpr int NOTSUPPORTED = -2;
inline constexpr int NETWORK_ERROR = -3;
inline constexpr int TIMEOUT_ERROR = -4;
inline constexpr int AGENT_ERROR = -5;
inline constexpr int GATEWAY_ERROR = -6;

// Returns the static name of a result code ("unknown" for any other value).
const char *kvr_result_string(int result);
