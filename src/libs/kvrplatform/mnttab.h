// The mount table as the file system items read it: MNTTAB names the table,
// kvr_mnttab_open opens it under the platform root and getmntent returns one
// entry at a time. Entries live in a per-process buffer that the next call
// reuses; nothing is shared with other processes.
#pragma once

#include <cstdio>

// The kernel's table of the calling process's mounts.
#define MNTTAB "/proc/self/mounts"

struct mnttab {
  char *mnt_special; // device or source
  char *mnt_mountp;  // mount point
  char *mnt_fstype;  // file system type
  char *mnt_mntopts; // options
};

// Opens MNTTAB below the platform root for reading (close-on-exec); null
// with errno set when it cannot be opened. The caller closes it with fclose.
FILE *kvr_mnttab_open();

// Fills `mp` with the next entry of `fp` and returns 0, or -1 at the end of
// the table. The texts stay valid until the next call in this process.
int getmntent(FILE *fp, struct mnttab *mp);

// Splits one table line in place into `mp`, decoding the octal escapes
// ("\040" and the like) that the kernel writes for blanks, tabs, newlines
// and backslashes; false when the line has fewer than four fields.
bool kvr_parse_mntent(char *line, struct mnttab *mp);
