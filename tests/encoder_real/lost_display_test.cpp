// The X server of a running share dies (killed, or ended by its administrator): the host
// learns of it, ends the share and destroys the encoder within a bounded time, and a later
// share on a new server works with the same process.
#include <signal.h>

#include <ostream>
#include <string>

#include "share_fixture.h"

namespace kse::real_test {
namespace {

// Ending a share and destroying the encoder must never take longer than this.
constexpr int kEndMs = 10000;

struct LostCase {
  const char* name;
  bool legacy;
  int share_mode;
  int signal;
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class LostDisplayTest : public ShareTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostDisplayTest, HostEndsTheShareAndANewDisplayShares) {
  const LostCase c = GetParam();
  if (c.legacy)
    ForceLegacyPath();
  ASSERT_NO_FATAL_FAILURE(Start(640, 480));
  constexpr long kPid = 4711;
  const XWindow window = screen_->AddWindow(100, 100, 200, 150, 0xFF0000, kPid);
  NotifyRecorder notify;
  encoder_->SetShareNotify(&notify);
  ASSERT_EQ(encoder_->StartEncode(c.share_mode, 37, kFps, 0, nullptr), 1);
  if (c.share_mode != 3)
    encoder_->AddShareProcess(kPid, AsHwnd(window));
  encoder_->UpdateDesktopFormat(0, 0);
  encoder_->EnableEncode(true);
  ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));

  screen_.reset();  // the test's own client goes first: its Xlib would end the process
  server_->Kill(c.signal);
  if (!c.legacy) {
    // The shared window cannot be found on a lost display either: either report ends the
    // capture.
    const int event = c.share_mode == 3 ? SHARE_NOTIFY_CAPTURE_ERROR : SHARE_NOTIFY_WINDOW_GONE;
    EXPECT_TRUE(notify.WaitFor(event, kWaitMs) ||
                notify.WaitFor(SHARE_NOTIFY_CAPTURE_ERROR, 1));
  }
  // What a host does next: it asks, it ends the share, and it destroys the encoder.
  POINT inside{150, 150};
  MustReturnWithin(
      "the queries",
      [&] {
        encoder_->IsPointShared(&inside);
        encoder_->IsWindowShared(AsHwnd(window));
        encoder_->UpdateDesktopFormat(0, 0);
      },
      kEndMs);
  MustReturnWithin("EndEncode after the display died", [&] { encoder_->EndEncode(); }, kEndMs);
  MustReturnWithin("the destructor after the display died", [&] { encoder_.reset(); }, kEndMs);

  // The same process shares a new display.
  ASSERT_NO_FATAL_FAILURE(Start(640, 480));
  const size_t before = sink_.FrameCount();
  ASSERT_EQ(encoder_->StartEncode(3, 37, kFps, 0, nullptr), 1);
  encoder_->UpdateDesktopFormat(0, 0);
  encoder_->EnableEncode(true);
  screen_->AddWindow(10, 10, 50, 50, 0x00FF00);
  EXPECT_TRUE(sink_.WaitForFrames(before + 1, kWaitMs));
  MustReturnWithin("EndEncode", [&] { encoder_->EndEncode(); }, kEndMs);
}

INSTANTIATE_TEST_SUITE_P(
    Paths,
    LostDisplayTest,
    ::testing::Values(LostCase{"NewPathDesktopKilled", false, 3, SIGKILL},
                      LostCase{"NewPathProcessTerminated", false, 1, SIGTERM},
                      LostCase{"LegacyDesktopKilled", true, 3, SIGKILL},
                      LostCase{"LegacyProcessTerminated", true, 2, SIGTERM}),
    [](const ::testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kse::real_test
