// The Win32 layer and both capture libraries are separate shared libraries of one process,
// and each compiles in its own copy of the X11 connection wrapper, whose error handlers are
// process-wide: each copy installs its handlers at its first connection, after those that
// came before. Whatever the order, an error or a lost connection reaches the copy whose
// connection it is, the host's handlers get only their own connection's, and nothing ends
// the process.
//
// Each case runs in a fresh process (a death test): handlers, once installed, stay.
// GoogleTest before Xlib, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "KeloScreenCapture.h"
#include "KeloScreenCapture2020.h"
#include "testing/x_test_window.h"
#include "testing/xvfb_server.h"
#include "win32/user.h"

namespace kse::x11_test {
namespace {

constexpr int kWidth = 320, kHeight = 240;
constexpr Window kNoSuchWindow = 0x1FFFFF0;  // no client of a fresh server has this id

HWND AsHwnd(Window w) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(w));
}

// What the host's own handlers saw; the host is the test, which installs them first, as a
// toolkit does.
std::vector<Display*> g_host_errors;
std::vector<Display*> g_host_io_errors;
int HostError(Display* display, XErrorEvent*) {
  g_host_errors.push_back(display);
  return 0;
}
int HostIoError(Display* display) {
  g_host_io_errors.push_back(display);
  return 0;
}
void HostIoErrorExit(Display* display, void*) {
  // The host keeps running without this connection (Xlib took its lock for this thread).
  XUnlockDisplay(display);
}

class Sink : public IScreenCaptureHandler {
 public:
  void OnCaptureFormat(ScreenCaptureFormat*, int) override {}
  void OnCaptureFrame(unsigned char*) override { ++frames; }
  int frames = 0;
};

// Which library opens its first connection last, so that its handlers stand first in the
// chain and every other connection's errors pass through its copy.
enum class Last { kLayer, kLegacy, kNew };

struct ChainCase {
  const char* name;
  Last last;
};

void PrintTo(const ChainCase& c, std::ostream* os) {
  *os << c.name;
}

// Runs every step in the child of the death test; the child exits with 0 when all held, else
// with the number of the first step that failed.
int RunChain(kse::testing::XvfbServer& server, Last last) {
  XSetErrorHandler(HostError);
  XSetIOErrorHandler(HostIoError);
  Display* host = XOpenDisplay(server.display().c_str());
  if (host == nullptr)
    return 1;
  XSetIOErrorExitHandler(host, HostIoErrorExit, nullptr);
  const Window window = kse::testing::CreateSolidWindow(host, 10, 10, 50, 50, 0xFF0000, 4242);

  IScreenCapture2020* capture = CreateScreenCapture2020();
  IScreenCaptureMgr* manager = CreateScreenCaptureMgr();
  Sink sink;
  const std::function<bool()> open_layer = [&] { return IsWindow(AsHwnd(window)) == TRUE; };
  const std::function<bool()> open_new = [&] { return capture && capture->InitCapture(0); };
  const std::function<bool()> open_legacy = [&] {
    return manager && manager->Initialize(&sink, 24) == 1 && manager->StartCapture() == 1;
  };
  std::vector<std::function<bool()>> opens;
  if (last != Last::kLayer)
    opens.push_back(open_layer);
  if (last != Last::kNew)
    opens.push_back(open_new);
  if (last != Last::kLegacy)
    opens.push_back(open_legacy);
  opens.push_back(last == Last::kLayer ? open_layer : last == Last::kNew ? open_new : open_legacy);
  for (const auto& open : opens) {
    if (!open())
      return 2;
  }

  // A protocol error of the host's connection reaches the host's handler, once.
  XMapWindow(host, kNoSuchWindow);
  XSync(host, False);
  if (g_host_errors != std::vector<Display*>{host})
    return 3;
  // Errors of the libraries' connections stay with them: a window that does not exist.
  if (IsWindow(AsHwnd(kNoSuchWindow)) != FALSE)
    return 4;
  DWORD pid = 0;
  if (GetWindowThreadProcessId(AsHwnd(kNoSuchWindow), &pid) != 0)
    return 5;
  capture->SetShareWindow(AsHwnd(kNoSuchWindow));
  std::vector<unsigned char> picture(kWidth * kHeight * 3 / 2);
  if (capture->CaptureFrame(picture.data(), 2000) <= 0 || capture->IsPointShared(20, 20))
    return 6;
  manager->CaptureScreen();
  if (sink.frames != 1 || g_host_errors.size() != 1)
    return 7;
  if (GetWindowThreadProcessId(AsHwnd(window), &pid) == 0 || pid != 4242)
    return 8;

  // The server goes away: every connection is lost, the process lives on, and the host's
  // I/O handler hears of its own connection only.
  server.Kill(SIGKILL);
  XSync(host, False);
  if (g_host_io_errors != std::vector<Display*>{host})
    return 9;
  if (IsWindow(AsHwnd(window)) != FALSE)
    return 10;
  if (capture->CaptureFrame(picture.data(), 2000) != CAPTURE2020_ERROR)
    return 11;
  manager->CaptureScreen();
  if (sink.frames != 1 || manager->StartCapture() != 0)
    return 12;
  if (g_host_io_errors.size() != 1 || g_host_errors.size() != 1)
    return 13;
  return 0;
}

class ErrorChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ErrorChainTest, ErrorsAndLossReachTheCopyWhoseConnectionItIs) {
  kse::testing::XvfbServer server(kWidth, kHeight, "-br");
  ASSERT_TRUE(server.ok());
  server.ExportDisplay();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Last last = GetParam().last;
  EXPECT_EXIT(_exit(RunChain(server, last)), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Orders,
                         ErrorChainTest,
                         ::testing::Values(ChainCase{"LayerLast", Last::kLayer},
                                           ChainCase{"LegacyLast", Last::kLegacy},
                                           ChainCase{"NewPathLast", Last::kNew}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kse::x11_test
