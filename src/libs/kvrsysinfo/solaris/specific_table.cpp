// The platform table of built-in keys: items computed from the kernel
// statistics and the operating system's interfaces.
#include "kvrsysinfo/solaris/cpu.h"
#include "kvrsysinfo/solaris/diskspace.h"
#include "kvrsysinfo/solaris/memory.h"
#include "kvrsysinfo/solaris/net.h"
#include "kvrsysinfo/solaris/proc.h"
#include "kvrsysinfo/tables.h"

// Binds each platform item key to the handler that computes it, as constant rows that a reader
// walks until the null key of the last one. The rows hold no state, and a request reaches a
// handler only through its function pointer, so each handler must keep the kvr_metric_func_t
// signature. METRIC_HAS_PARAMS and a test parameter go together: the rows with flags 0 have null
// there, the others a sample such as "/,free", which is "/" and then "free". The main parameter is
// null throughout. The declaration in tables.h gives this const array external linkage; without
// that include it would be private to this source.
const KVR_METRIC parameters_specific[] = {
    {"kernel.maxproc", 0, KERNEL_MAXPROC, nullptr, nullptr},
    {"vfs.fs.size", METRIC_HAS_PARAMS, VFS_FS_SIZE, nullptr, "/,free"},
    {"vfs.fs.inode", METRIC_HAS_PARAMS, VFS_FS_INODE, nullptr, "/,free"},
    {"vfs.fs.discovery", 0, VFS_FS_DISCOVERY, nullptr, nullptr},
    {"vfs.dev.read", METRIC_HAS_PARAMS, VFS_DEV_READ, nullptr, "sd0,operations"},
    {"vfs.dev.write", METRIC_HAS_PARAMS, VFS_DEV_WRITE, nullptr, "sd0,operations"},
    {"net.tcp.listen", METRIC_HAS_PARAMS, NET_TCP_LISTEN, nullptr, "80"},
    {"net.udp.listen", METRIC_HAS_PARAMS, NET_UDP_LISTEN, nullptr, "68"},
    {"net.if.in", METRIC_HAS_PARAMS, NET_IF_IN, nullptr, "hme0,bytes"},
    {"net.if.out", METRIC_HAS_PARAMS, NET_IF_OUT, nullptr, "hme0,bytes"},
    {"net.if.total", METRIC_HAS_PARAMS, NET_IF_TOTAL, nullptr, "hme0,bytes"},
    {"net.if.collisions", METRIC_HAS_PARAMS, NET_IF_COLLISIONS, nullptr, "hme0"},
    {"net.if.discovery", 0, NET_IF_DISCOVERY, nullptr, nullptr},
    {"vm.memory.size", METRIC_HAS_PARAMS, VM_MEMORY_SIZE, nullptr, "free"},
    {"proc.num", METRIC_HAS_PARAMS, PROC_NUM, nullptr, "inetd,,"},
    {"proc.mem", METRIC_HAS_PARAMS, PROC_MEM, nullptr, "inetd,,"},
    {"system.cpu.switches", 0, SYSTEM_CPU_SWITCHES, nullptr, nullptr},
    {"system.cpu.intr", 0, SYSTEM_CPU_INTR, nullptr, nullptr},
    {"system.cpu.util", METRIC_HAS_PARAMS, SYSTEM_CPU_UTIL, nullptr, "all,idle"},
    {"system.cpu.load", METRIC_HAS_PARAMS, SYSTEM_CPU_LOAD, nullptr, "all,avg1"},
    {"system.cpu.num", METRIC_HAS_PARAMS, SYSTEM_CPU_NUM, nullptr, "online"},
    {"system.swap.size", METRIC_HAS_PARAMS, SYSTEM_SWAP_SIZE, nullptr, "all,free"},
    {"system.swap.in", METRIC_HAS_PARAMS, SYSTEM_SWAP_IN, nullptr, "all"},
    {"system.swap.out", METRIC_HAS_PARAMS, SYSTEM_SWAP_OUT, nullptr, "all,count"},
    {"system.uptime", 0, SYSTEM_UPTIME, nullptr, nullptr},
    {"system.boottime", 0, SYSTEM_BOOTTIME, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr},
};
