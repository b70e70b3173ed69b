#include "testing/xvfb_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <thread>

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

// True when fd is a socket connected to the server's socket at path (file system or
// abstract name) that holds bytes its peer has not read.
bool HoldsUnreadBytes(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_un peer{};
  socklen_t length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path))
    return false;
  const char* name = peer.sun_path;
  size_t name_length = length - offsetof(sockaddr_un, sun_path);
  if (name_length > 0 && name[0] == '\0') {  // abstract: the path follows the zero byte
    ++name;
    --name_length;
  }
  name_length = strnlen(name, name_length);
  if (std::string(name, name_length) != path) return false;
  int unread = 0;
  return ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0;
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
  if (signal != SIGKILL) kill(pid_, SIGCONT);  // a stopped server handles no other signal
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void XServerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGSTOP);
  // Stopped for certain once this returns: requests sent from now on stay unanswered.
  int status;
  waitpid(pid_, &status, WUNTRACED);
}

void XServerProcess::Continue() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

bool XServerProcess::WaitForUnreadRequest(int timeout_ms, int connections) const {
  if (display_.empty()) return false;
  const std::string path = "/tmp/.X11-unix/X" + display_.substr(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    int found = 0;
    while (dirent* entry = readdir(fds)) {
      const int fd = atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd != dirfd(fds) && HoldsUnreadBytes(fd, path)) ++found;
    }
    closedir(fds);
    if (found >= connections) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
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
