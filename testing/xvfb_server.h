// Starts a private Xvfb for one test fixture and stops it again. The server picks a free
// display number itself (-displayfd), so fixtures of parallel tests never share one.
#pragma once

#include <sys/types.h>

#include <string>

namespace kse::testing {

class XvfbServer {
 public:
  // Starts "Xvfb -screen 0 WxHx24 -noreset -nolisten tcp" and waits until it accepts
  // connections. ok() tells whether it did.
  XvfbServer(int width = 1280, int height = 1024, const std::string& extra_args = "");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  // ":N", for XOpenDisplay or the DISPLAY variable.
  const std::string& display() const { return display_; }
  // Sets DISPLAY of this process to the server (for code that opens the default display).
  void ExportDisplay() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kse::testing
