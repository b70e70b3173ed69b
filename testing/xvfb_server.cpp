#include "testing/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace kse::testing {
namespace {

std::vector<std::string> XvfbArgs(const std::vector<XvfbScreen>& screens,
                                  const std::string& extra_args) {
  std::vector<std::string> args;
  for (size_t i = 0; i < screens.size(); ++i) {
    const XvfbScreen& s = screens[i];
    args.insert(args.end(), {"-screen", std::to_string(i),
                             std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
                                 std::to_string(s.depth)});
  }
  args.insert(args.end(), {"-noreset", "-nolisten", "tcp", "+extension", "RANDR"});
  std::istringstream extra(extra_args);
  for (std::string a; extra >> a;) args.push_back(a);
  return args;
}

}  // namespace

XServerProcess::XServerProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& parent_display) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::vector<std::string> command = {program, "-displayfd", std::to_string(fds[1])};
  command.insert(command.end(), args.begin(), args.end());

  pid_ = fork();
  if (pid_ == 0) {
    // The server goes with the test process, also when that one crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    if (!parent_display.empty()) setenv("DISPLAY", parent_display.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // The server writes its display number and a newline once it is ready.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      display_ = ":" + number;
      break;
    }
    number += c;
  }
  close(fds[0]);
}

XServerProcess::~XServerProcess() { Kill(SIGTERM); }

void XServerProcess::Kill(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

XvfbServer::XvfbServer(int width, int height, const std::string& extra_args)
    : XvfbServer(std::vector<XvfbScreen>{{width, height, 24}}, extra_args) {}

XvfbServer::XvfbServer(const std::vector<XvfbScreen>& screens, const std::string& extra_args)
    : server_("Xvfb", XvfbArgs(screens, extra_args)) {}

void XvfbServer::ExportDisplay() const {
  setenv("DISPLAY", display().c_str(), 1);
  // The test's desktop is this X server: a Wayland compositor named by the developer's own
  // session would make the capture libraries look there instead.
  unsetenv("WAYLAND_DISPLAY");
}

}  // namespace kse::testing
