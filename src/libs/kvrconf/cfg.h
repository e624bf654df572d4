// The table-driven configuration file parser.
#pragma once

inline constexpr int CFG_MUST_EXIST = 0;
inline constexpr int CFG_MAY_BE_MISSING = 1;
inline constexpr int CFG_UNKNOWN_IGNORED = 0;
inline constexpr int CFG_UNKNOWN_FATAL = 1;
