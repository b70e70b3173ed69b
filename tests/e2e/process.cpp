/*
 * Runs a program as a child on a given display, with both output streams in one file, and ends it
 * by signal. Wait is the one place that reaps the child and sets ended_ and exit_code_; Stop, Kill
 * and the destructor go through it and send no signal once ended_ is set. Output reads the file
 * anew at each call, so it also works while the program runs.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kse::testing {

Process::Process(const std::vector<std::string>& argv,
                 const std::string& display,
                 const std::string& output_path)
    : output_path_(output_path) {
  pid_ = fork();
  if (pid_ == 0) {
    // Has the kernel kill the child when the thread that started it ends, so a crashed test leaves
    // no program behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("DISPLAY", display.c_str(), 1);
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers copied from the test program.
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !ended_)
    Stop(2000);
}

bool Process::Wait(int timeout_ms, int* exit_code) {
  if (pid_ <= 0)
    return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ended_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      // A death by signal becomes negative: SIGKILL gives -9.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (exit_code != nullptr)
    *exit_code = exit_code_;
  return true;
}

int Process::Stop(int grace_ms) {
  if (pid_ <= 0)
    return -1;
  if (!ended_) {
    kill(pid_, SIGTERM);
    if (!Wait(grace_ms, nullptr)) {
      kill(pid_, SIGKILL);
      Wait(10000, nullptr);
    }
  }
  return exit_code_;
}

void Process::Kill() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    Wait(10000, nullptr);
  }
}

std::string Process::Output() const {
  std::ifstream in(output_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kse::testing
