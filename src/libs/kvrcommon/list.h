// Comma-separated lists of the settings (ListenIP, Server, ServerActive, the
// encryption modes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The entries of a comma-separated list, in order, untrimmed; an empty entry
// (",," or a comma at either end) is kept, so that a check can refuse it.
std::vector<std::string> kvr_split_list(std::string_view list);
