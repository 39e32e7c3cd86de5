#pragma once

namespace zd {

// The whole life of the daemon: returns only when the run-time cannot be
// built (the exit status).
int run_daemon();

}  // namespace zd
