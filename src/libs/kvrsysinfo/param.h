// Reading item parameters the same way in every item file. No state.
#pragma once

#include <cstddef>

// Reads optional parameter `num` into buf; an absent one is the empty text,
// one that does not fit the buffer (or a malformed string) is an error.
bool get_optional_param(const char *param, int num, char *buf, size_t len);
