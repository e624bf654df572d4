// Daemon start-up: user switch, detaching, pid file and signal handlers,
// then the agent's main entry.
#pragma once

// Does not return while the agent runs; returns FAIL when start-up fails.
int daemon_start(int allow_root);
