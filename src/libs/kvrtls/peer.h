// The listener's refusal lines, shared by both builds: each names the peer
// of the current connection and the reason.
#pragma once

#include "kvrcomms/comms.h"

// Logs "Connection from [ADDRESS] refused: REASON." at `level`; returns FAIL.
int kvr_tls_refuse(kvr_sock_t *s, int level, const char *reason);
