// Starts a private Xvfb for one test fixture and stops it again. The server picks a free
// display number itself (-displayfd), so fixtures of parallel tests never share one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kse::testing {

// One X server process of the test: "program -displayfd N args...". With parent_display
// set, the server runs with DISPLAY naming it (a nested server such as Xephyr). Waits up to
// 20 s until the server reports its display number; ok() tells whether it did. The server
// is stopped with the object, and with the test process should that end first.
class XServerProcess {
 public:
  XServerProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& parent_display = "");
  ~XServerProcess();
  XServerProcess(const XServerProcess&) = delete;
  XServerProcess& operator=(const XServerProcess&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  // ":N", for XOpenDisplay or the DISPLAY variable; empty when the server did not come up.
  const std::string& display() const { return display_; }
  // Ends the server with the signal (as a crash or an administrator would) and waits for it.
  void Kill(int signal);
  // Stops the server (SIGSTOP: it keeps its connections and answers nothing) and lets it go
  // on again (SIGCONT). A stopped server is let go on before it is ended.
  void Stop();
  void Continue();
  // Waits until connections (at least one) of this process to the server hold a request that
  // the server has not read (of a stopped server: a call of this process that now waits for
  // it, or will as soon as it asks for an answer). False when they did not within timeout_ms.
  bool WaitForUnreadRequest(int timeout_ms, int connections = 1) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One screen of an Xvfb server: its size and depth (Xvfb offers 8, 15, 16, 24 and 30; 8 is
// PseudoColor unless extra_args hold "-cc 4").
struct XvfbScreen {
  int width = 1280;
  int height = 1024;
  int depth = 24;
};

class XvfbServer {
 public:
  // Starts "Xvfb -screen 0 WxHx24 -noreset -nolisten tcp" and waits until it accepts
  // connections. ok() tells whether it did.
  XvfbServer(int width = 1280, int height = 1024, const std::string& extra_args = "");
  // The same with screens 0, 1, ... of the given sizes and depths (at least one).
  explicit XvfbServer(const std::vector<XvfbScreen>& screens, const std::string& extra_args = "");
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return server_.ok(); }
  // ":N", for XOpenDisplay or the DISPLAY variable.
  const std::string& display() const { return server_.display(); }
  // Sets DISPLAY of this process to the server (for code that opens the default display).
  void ExportDisplay() const;
  void Kill(int signal) { server_.Kill(signal); }
  void Stop() { server_.Stop(); }
  void Continue() { server_.Continue(); }
  bool WaitForUnreadRequest(int timeout_ms, int connections = 1) const {
    return server_.WaitForUnreadRequest(timeout_ms, connections);
  }

 private:
  XServerProcess server_;
};

}  // namespace kse::testing
