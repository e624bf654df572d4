// Owners that close a descriptor, a stream or a directory once, whatever
// path leaves the scope. Header-only; nothing is shared between processes.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

// The descriptor owner is the platform layer's.
#include "kvrplatform/text.h"

struct kvr_file_closer {
  void operator()(FILE *f) const { fclose(f); }
};
using kvr_file_owner = std::unique_ptr<FILE, kvr_file_closer>;

struct kvr_dir_closer {
  void operator()(DIR *d) const { closedir(d); }
};
using kvr_dir_owner = std::unique_ptr<DIR, kvr_dir_closer>;
