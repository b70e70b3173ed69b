// How the demo programs are asked to stop: SIGINT and SIGTERM on Linux; on Windows the
// console's Ctrl+C, Ctrl+Break and close events (Wine turns a SIGINT into a Ctrl+C).
#pragma once

#include <functional>

namespace kelo_host {

// Installs the handlers. On Linux a signal also ends the main thread's wait at once (no
// SA_RESTART), and SIGPIPE is ignored: a peer that went shows as a failed write.
void InstallStopHandlers();
// True once a stop was asked for. Any thread.
bool StopRequested();
// Runs start, which starts threads, so that those threads never take the stop signals and
// the signals always reach the main thread and end its waits (Linux blocks them meanwhile;
// Windows runs its handler on a thread of its own).
void StartWithoutStopSignals(const std::function<void()>& start);

}  // namespace kelo_host
