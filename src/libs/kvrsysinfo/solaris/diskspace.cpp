// File system and disk I/O items (not built yet).
#include "kvrsysinfo/solaris/diskspace.h"
#include "kvrsysinfo/placeholder.h"

KVR_NOT_BUILT_YET(VFS_FS_SIZE)
KVR_NOT_BUILT_YET(VFS_FS_INODE)
KVR_NOT_BUILT_YET(VFS_FS_DISCOVERY)
KVR_NOT_BUILT_YET(VFS_DEV_READ)
KVR_NOT_BUILT_YET(VFS_DEV_WRITE)
