// The one seam through which the platform layer reaches /proc and /sys: every
// path is read under a root prefix, "/" by default, that tests point at a
// fixture tree.
#pragma once

#include <cstddef>

// Sets the root prefix (tests only); null or "" restores "/".
void kvr_platform_set_root(const char *root);
// Returns the current root prefix, without a trailing slash ("" for "/").
const char *kvr_platform_root();
// Stores root + path (path starts with '/') in buf; returns false when cut.
bool kvr_platform_path(char *buf, size_t size, const char *path);
