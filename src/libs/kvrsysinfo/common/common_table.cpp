// The common table of built-in keys: items that need no platform statistics.
#include "kvrsysinfo/common/dns.h"
#include "kvrsysinfo/common/file.h"
#include "kvrsysinfo/common/http.h"
#include "kvrsysinfo/common/net.h"
#include "kvrsysinfo/common/system.h"
#include "kvrsysinfo/tables.h"

// The DNS rows ask the default resolver (empty first parameter) about the
// default zone in the print mode.
#define KVR_DNS_TEST_PARAM "," KVR_DNS_DEFAULT_ZONE

// Binds each key to its handler, its flags and, in the last field, the sample parameters for the
// print mode. Several keys share a handler: net.tcp.dns runs the same NET_DNS as net.dns,
// net.tcp.dns.query the same NET_DNS_RECORD as net.dns.record, and the three log keys all go to
// ONLY_ACTIVE, so a change to one handler shows under every key bound to it. The DNS sample joins
// two literals into ",example.com": the empty first parameter leaves the configured servers in
// place, and the absent ones become type SOA, 1 second and 2 tries. The null key ends the table
// and must stay last.
const KVR_METRIC parameters_common[] = {
    {"system.localtime", METRIC_HAS_PARAMS, SYSTEM_LOCALTIME, nullptr, "utc"},
    {"system.run", METRIC_HAS_PARAMS, SYSTEM_RUN, nullptr, "echo test"},
    {"web.page.get", METRIC_HAS_PARAMS, WEB_PAGE_GET, nullptr, "localhost,,80"},
    {"web.page.perf", METRIC_HAS_PARAMS, WEB_PAGE_PERF, nullptr, "localhost,,80"},
    {"web.page.regexp", METRIC_HAS_PARAMS, WEB_PAGE_REGEXP, nullptr, "localhost,,80,OK"},
    {"vfs.file.size", METRIC_HAS_PARAMS, VFS_FILE_SIZE, nullptr, "/etc/passwd"},
    {"vfs.file.time", METRIC_HAS_PARAMS, VFS_FILE_TIME, nullptr, "/etc/passwd,modify"},
    {"vfs.file.exists", METRIC_HAS_PARAMS, VFS_FILE_EXISTS, nullptr, "/etc/passwd"},
    {"vfs.file.contents", METRIC_HAS_PARAMS, VFS_FILE_CONTENTS, nullptr, "/etc/passwd"},
    {"vfs.file.regexp", METRIC_HAS_PARAMS, VFS_FILE_REGEXP, nullptr, "/etc/passwd,root"},
    {"vfs.file.regmatch", METRIC_HAS_PARAMS, VFS_FILE_REGMATCH, nullptr, "/etc/passwd,root"},
    {"vfs.file.md5sum", METRIC_HAS_PARAMS, VFS_FILE_MD5SUM, nullptr, "/etc/passwd"},
    {"vfs.file.cksum", METRIC_HAS_PARAMS, VFS_FILE_CKSUM, nullptr, "/etc/passwd"},
    {"net.dns", METRIC_HAS_PARAMS, NET_DNS, nullptr, KVR_DNS_TEST_PARAM},
    {"net.dns.record", METRIC_HAS_PARAMS, NET_DNS_RECORD, nullptr, KVR_DNS_TEST_PARAM},
    {"net.tcp.dns", METRIC_HAS_PARAMS, NET_DNS, nullptr, KVR_DNS_TEST_PARAM},
    {"net.tcp.dns.query", METRIC_HAS_PARAMS, NET_DNS_RECORD, nullptr, KVR_DNS_TEST_PARAM},
    {"net.tcp.port", METRIC_HAS_PARAMS, NET_TCP_PORT, nullptr, ",80"},
    {"system.hostname", METRIC_HAS_PARAMS, SYSTEM_HOSTNAME, nullptr, nullptr},
    {"system.uname", 0, SYSTEM_UNAME, nullptr, nullptr},
    {"system.users.num", 0, SYSTEM_USERS_NUM, nullptr, nullptr},
    {"log", METRIC_HAS_PARAMS, ONLY_ACTIVE, nullptr, "logfile"},
    {"logrt", METRIC_HAS_PARAMS, ONLY_ACTIVE, nullptr, "logfile"},
    {"eventlog", METRIC_HAS_PARAMS, ONLY_ACTIVE, nullptr, "system"},
    {nullptr, 0, nullptr, nullptr, nullptr},
};
