// The X server of a running share stops answering without going away (SIGSTOP: it keeps
// every connection and answers nothing, as a hung server does; or another client of the
// display grabs the server and holds it): ending the share and
// destroying the encoder still return within a bound, the host hears of the failed capture,
// no thread of the share is left behind, the server goes on once it is let go, and later
// shares on it and on a new server work in the same process.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "share_fixture.h"

namespace kse::real_test {
namespace {

// Ending a share and destroying the encoder must return within this while the server is
// stopped; the server stays stopped until both have returned, so a wait for it would never
// end. The encoder gives up on the display after about 2.2 s at 15 frames per second (3.2 s
// when its capture thread waits in the window layer); the rest is room for a busy machine.
constexpr int kEndMs = 8000;

// Threads of this process now.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0)
      return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits until the process has at most `count` threads again (a step of MustReturnWithin may
// still be on its way out); the count at the end.
int WaitForThreadCount(int count, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int now = ThreadCount();
  while (now > count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = ThreadCount();
  }
  return now;
}

struct StallCase {
  const char* name;
  bool legacy;
  int share_mode;
  int capture_param;
  // The host calls EndEncode before it destroys the encoder; otherwise the destructor ends
  // the share itself.
  bool end_first;
  // The capture thread waits in the window layer, which the encoder gives up on too.
  bool waits_in_layer;
  // Another client grabs the server instead of the server being stopped.
  bool grab;
};

void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name;
}

class StalledDisplayTest : public ShareTest, public ::testing::WithParamInterface<StallCase> {
 protected:
  void TearDown() override {
    // A server left stopped by a failed assertion would hold the fixture's own teardown.
    if (server_)
      server_->Continue();
    ShareTest::TearDown();
  }

  // The server stops answering the share, and answers again.
  void Hold(const StallCase& c) {
    if (c.grab) {
      screen_->Grab();
    } else {
      server_->Stop();
    }
  }
  void LetGo(const StallCase& c) {
    if (c.grab) {
      screen_->Ungrab();
    } else {
      server_->Continue();
    }
  }
};

TEST_P(StalledDisplayTest, EndAndDestroyReturnAndANewShareWorks) {
  const StallCase c = GetParam();
  if (c.legacy)
    ForceLegacyPath();
  ASSERT_NO_FATAL_FAILURE(Start(640, 480));
  // ThreadSanitizer starts a thread of its own with the first one that the process makes.
  std::thread([] {}).join();
  const int threads_before = ThreadCount();
  constexpr long kPid = 4711;
  const XWindow window = screen_->AddWindow(100, 100, 200, 150, 0xFF0000, kPid);
  NotifyRecorder notify;
  encoder_->SetShareNotify(&notify);
  ASSERT_EQ(encoder_->StartEncode(c.share_mode, 37, kFps, c.capture_param, nullptr), 1);
  if (c.share_mode != 3)
    encoder_->AddShareProcess(kPid, AsHwnd(window));
  encoder_->UpdateDesktopFormat(0, 0);
  encoder_->EnableEncode(true);
  ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));

  Hold(c);
  // The share goes on asking the server (the capture's next request comes within a frame
  // interval or two) and waits for it from then on; the host ends the share meanwhile.
  ASSERT_TRUE(server_->WaitForUnreadRequest(kWaitMs));
  if (c.end_first)
    MustReturnWithin(
        "EndEncode while the server is stopped", [&] { encoder_->EndEncode(); }, kEndMs);
  MustReturnWithin(
      "the destructor while the server is stopped", [&] { encoder_.reset(); }, kEndMs);

  // The host heard that the capture failed (the new path's report), never that the shared
  // window is gone; the legacy path reports nothing.
  const std::vector<int> expected_events =
      c.legacy ? std::vector<int>{} : std::vector<int>{SHARE_NOTIFY_CAPTURE_ERROR};
  EXPECT_EQ(notify.Events(), expected_events);
  EXPECT_TRUE(HasLine("显示服务器无响应"));
  if (c.waits_in_layer) {
    EXPECT_TRUE(HasLine("放弃窗口层的显示连接"));
  }
  // Nothing of the share keeps running: no thread waits for the server any more.
  EXPECT_EQ(WaitForThreadCount(threads_before, kWaitMs), threads_before);

  // Let go, the server serves its other clients as before, and a new encoder shares it (on
  // the same path: the connections given up on are replaced).
  LetGo(c);
  screen_->Fill(window, 0, 0, 200, 150, 0x00FF00);
  int width = 0, height = 0;
  const std::vector<uint32_t> pixels = screen_->ReadScreen(&width, &height);
  ASSERT_EQ(width, 640);
  EXPECT_EQ(pixels[150 * 640 + 150], 0x00FF00u);
  sink_.Clear();
  encoder_ = std::make_unique<CScreenShareEncode>();
  encoder_->SetDataTran(&sink_);
  ASSERT_EQ(encoder_->StartEncode(3, 37, kFps, 0, nullptr), 1);
  encoder_->UpdateDesktopFormat(0, 0);
  encoder_->EnableEncode(true);
  EXPECT_TRUE(sink_.WaitForFrames(1, kWaitMs));
  MustReturnWithin("EndEncode on the server let go", [&] { encoder_->EndEncode(); }, kEndMs);
  EXPECT_TRUE(StreamIsWellFormed(sink_.Packets(), 1));
  encoder_.reset();

  // The same process shares a new display.
  screen_.reset();
  server_.reset();
  sink_.Clear();
  ASSERT_NO_FATAL_FAILURE(Start(640, 480));
  ASSERT_EQ(encoder_->StartEncode(3, 37, kFps, 0, nullptr), 1);
  encoder_->UpdateDesktopFormat(0, 0);
  encoder_->EnableEncode(true);
  screen_->AddWindow(10, 10, 50, 50, 0x0000FF);
  EXPECT_TRUE(sink_.WaitForFrames(1, kWaitMs));
  MustReturnWithin(
      "EndEncode", [&] { encoder_->EndEncode(); }, kEndMs);
  EXPECT_TRUE(StreamIsWellFormed(sink_.Packets(), 1));
}

INSTANTIATE_TEST_SUITE_P(
    Paths,
    StalledDisplayTest,
    ::testing::Values(
        StallCase{"NewPathDesktop", false, 3, 0, true, false, false},
        StallCase{"NewPathProcessDestroyed", false, 1, 0, false, false, false},
        // Without the cursor the capture asks the server nothing while the screen stands
        // still, so the capture thread waits in the window layer's test of the shared window.
        StallCase{"NewPathProcessWithoutCursor", false, 1, SCREEN_CAPTURE_NO_CURSOR, true, true,
                  false},
        StallCase{"LegacyDesktopDestroyed", true, 3, 0, false, false, false},
        StallCase{"LegacyProcess", true, 2, 0, true, false, false},
        // Any client of the display can hold the server so.
        StallCase{"NewPathDesktopGrabbed", false, 3, 0, true, false, true},
        StallCase{"LegacyDesktopGrabbed", true, 3, 0, false, false, true}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kse::real_test
