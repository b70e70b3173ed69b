// A child process for end-to-end tests: started with its own DISPLAY, its output in a file,
// stopped with SIGTERM (SIGKILL after a grace period), and killed with the test process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kse::testing {

class Process {
 public:
  Process(const std::vector<std::string>& argv,
          const std::string& display,
          const std::string& output_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits up to timeout_ms for the process to end; true with its exit code when it did.
  bool Wait(int timeout_ms, int* exit_code);
  // SIGTERM, then SIGKILL after grace_ms; returns the exit code (-signal when killed).
  int Stop(int grace_ms = 3000);
  void Kill();  // SIGKILL at once
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_code_ = 0;
  std::string output_path_;
};

}  // namespace kse::testing
