// The encoder on a Wayland desktop (a headless sway, its screen-cast portal and PipeWire),
// with the real libraries: a desktop share sends what a Wayland client drew and nothing
// while the screen is still, a joining viewer gets its key frame on a still screen, an
// output mode change announces the new size before its key frame, a compositor that ends is
// a capture error, and neither a window share nor the legacy library ever sends black.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "share_fixture.h"
#include "testing/wayland_test_window.h"
#include "wayland_desktop.h"

namespace kse::wayland_test {
namespace {

using namespace kse::real_test;
using Clock = std::chrono::steady_clock;

constexpr double kMinPsnr = 35.0;

size_t FirstIndex(const std::vector<Packet>& packets, size_t from, int kind) {
  for (size_t i = from; i < packets.size(); ++i)
    if (packets[i].kind == kind)
      return i;
  return packets.size();
}

class WaylandShareTest : public ShareTest {
 protected:
  void SetUp() override {
    if (!InWaylandSession())
      GTEST_SKIP() << "not in a Wayland session (scripts/wayland-session)";
    ShareTest::SetUp();
    window_ = std::make_unique<kse::testing::WaylandTestWindow>();
    ASSERT_TRUE(window_->ok());
    encoder_ = std::make_unique<CScreenShareEncode>();
    encoder_->SetDataTran(&sink_);
    encoder_->SetShareNotify(&notify_);
  }

  bool Draw(int seed) {
    const int w = window_->width(), h = window_->height();
    return window_->Show([=](int x, int y) { return TestPicture(x, y, w, h, seed); });
  }

  int StartShare(int share_mode) {
    const int started = encoder_->StartEncode(share_mode, 37, kFps, 0, nullptr);
    encoder_->UpdateDesktopFormat(0, 0);
    encoder_->EnableEncode(true);
    return started;
  }

  // The last picture of the stream so far shows the test picture of this seed. Decoding
  // starts at packet from, and skips frames before the first key frame after it.
  void ExpectShows(int width, int height, int seed, size_t from = 0) {
    StreamDecoder decoder;
    const std::vector<Packet> packets = sink_.Packets();
    bool keyed = false;
    for (size_t i = from; i < packets.size(); ++i) {
      keyed = keyed || packets[i].kind == SCREEN_DATA_KEYFRAME;
      if (packets[i].kind == SCREEN_DATA_FRAME && !keyed)
        continue;
      EXPECT_TRUE(decoder.Feed(packets[i])) << "packet " << i << " of kind " << packets[i].kind;
    }
    ASSERT_EQ(decoder.width(), width);
    ASSERT_EQ(decoder.height(), height);
    EXPECT_GE(
        LumaPsnr(decoder.picture(), width, height, WholeTestPicture(width, height, seed), width, 0),
        kMinPsnr);
    EXPECT_TRUE(IsNear(SampleI420(decoder.picture(), width, height, 8, 8), RgbToYuv(0xFF0000),
                       kColourTolerance));
    EXPECT_TRUE(IsNear(SampleI420(decoder.picture(), width, height, width - 8, height - 8),
                       RgbToYuv(0xFFFFFF), kColourTolerance));
  }

  std::unique_ptr<kse::testing::WaylandTestWindow> window_;
  NotifyRecorder notify_;
};

TEST_F(WaylandShareTest, DesktopShareSendsTheDrawingNothingWhileStillAndAJoinGetsAKeyFrame) {
  ASSERT_TRUE(Draw(1));
  ASSERT_EQ(StartShare(3), 1);
  ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));
  EXPECT_TRUE(HasLine("进入新的屏幕捕获处理")) << "the new path runs";

  // Once the first picture is out, a still screen costs no packet.
  // The first picture comes once more as the still screen's refinement, then nothing.
  ASSERT_TRUE(sink_.WaitForFrames(2, kWaitMs));
  ASSERT_TRUE(WaitQuiet(700, kWaitMs));
  const size_t settled = sink_.Count();
  EXPECT_LE(sink_.FrameCount(), 2u) << "only the first picture";
  EXPECT_FALSE(
      sink_.WaitFor([settled](const std::vector<Packet>& p) { return p.size() > settled; }, 1500))
      << "a packet while nothing changed";

  // A viewer joins: its key frame comes at once, although nothing changed (the bound leaves
  // room for a 1080p key frame under ThreadSanitizer on two busy cores, 1.1 s seen; without
  // the join nothing would come at all, the screen stays still).
  const auto joined = Clock::now();
  ASSERT_TRUE(encoder_->ResetEncoder());
  ASSERT_TRUE(sink_.WaitFor(
      [settled](const std::vector<Packet>& p) {
        return FirstIndex(p, settled, SCREEN_DATA_KEYFRAME) < p.size();
      },
      kWaitMs));
  EXPECT_LT(Clock::now() - joined, std::chrono::milliseconds(4000));

  // Drawing reaches the sink as drawn.
  ASSERT_TRUE(Draw(2));
  ASSERT_TRUE(sink_.WaitForFrames(sink_.FrameCount() + 1, kWaitMs));
  ASSERT_TRUE(WaitQuiet(700, kWaitMs));
  encoder_->EndEncode();
  const std::vector<Packet> packets = sink_.Packets();
  ASSERT_GE(packets.size(), 2u);
  EXPECT_EQ(packets[0].kind, SCREEN_DATA_FORMAT);
  EXPECT_EQ(U16At(packets[0].bytes, 1), 1920);
  EXPECT_EQ(U16At(packets[0].bytes, 3), 1080);
  EXPECT_TRUE(StreamIsWellFormed(packets, 1));
  ExpectShows(1920, 1080, 2);
}

TEST_F(WaylandShareTest, OutputModeChangeSendsTheNewFormatBeforeTheNextKeyFrame) {
  ASSERT_TRUE(Draw(1));
  ASSERT_EQ(StartShare(3), 1);
  ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));
  const size_t before = sink_.Count();

  ASSERT_TRUE(SwayMsg("output HEADLESS-1 mode 1280x720"));
  ASSERT_TRUE(window_->WaitForSizeOtherThan(1920, 1080, kWaitMs));
  ASSERT_TRUE(Draw(3));
  auto new_format = [before](const std::vector<Packet>& p) {
    for (size_t i = before; i < p.size(); ++i)
      if (p[i].kind == SCREEN_DATA_FORMAT && U16At(p[i].bytes, 1) == 1280 &&
          U16At(p[i].bytes, 3) == 720)
        return i;
    return p.size();
  };
  // The portal backend drops the picture during which it learns the new size and sends the
  // next one only when the screen changes again: the window draws until a picture comes.
  bool keyed = false;
  for (int i = 0; i < 8 && !keyed; ++i) {
    keyed = sink_.WaitFor(
        [&](const std::vector<Packet>& p) {
          return FirstIndex(p, new_format(p), SCREEN_DATA_KEYFRAME) < p.size();
        },
        1000);
    if (!keyed) {
      ASSERT_TRUE(Draw(3));
    }
  }
  ASSERT_TRUE(keyed);
  ASSERT_TRUE(WaitQuiet(700, kWaitMs));
  encoder_->EndEncode();
  const std::vector<Packet> packets = sink_.Packets();
  const size_t format = new_format(packets);
  // The first key frame after it comes right after a format packet of the new size. (A
  // picture of the old size that the encoder held during the change may go out between.)
  const size_t key = FirstIndex(packets, format, SCREEN_DATA_KEYFRAME);
  ASSERT_LT(key, packets.size());
  EXPECT_EQ(packets[key - 1].kind, SCREEN_DATA_FORMAT);
  EXPECT_EQ(U16At(packets[key - 1].bytes, 1), 1280);
  EXPECT_EQ(U16At(packets[key - 1].bytes, 3), 720);
  ExpectShows(1280, 720, 3, format);
}

TEST_F(WaylandShareTest, CompositorThatEndsIsACaptureErrorAndEndEncodeReturnsAtOnce) {
  ASSERT_TRUE(Draw(1));
  ASSERT_EQ(StartShare(3), 1);
  ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));
  window_.reset();
  SwayMsg("exit");  // its answer may not come: the compositor goes first
  EXPECT_TRUE(notify_.WaitFor(SHARE_NOTIFY_CAPTURE_ERROR, kWaitMs));
  EXPECT_TRUE(HasLine("新的捕获出现错误，退出捕获"));
  const auto asked = Clock::now();
  MustReturnWithin(
      "EndEncode after the compositor ended", [&] { encoder_->EndEncode(); }, 10000);
  // Far below any wait for the lost compositor, with room for a busy machine.
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(2000));
}

TEST_F(WaylandShareTest, ProcessSharesAreACaptureErrorNeverTheDesktop) {
  struct Case {
    const char* name;
    int share_mode;
    bool with_window;
  };
  const Case cases[] = {{"no window yet", 1, false}, {"a window", 2, true}};
  ASSERT_TRUE(Draw(1));
  // A window of this process through Xwayland, as a host's own window would be.
  TestScreen xwayland(getenv("DISPLAY"));
  ASSERT_TRUE(xwayland.ok());
  const XWindow window = xwayland.AddWindow(100, 100, 300, 200, 0xFF00FF, getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifyRecorder notify;
    encoder_->SetShareNotify(&notify);
    if (c.with_window)
      encoder_->AddShareProcess(static_cast<DWORD>(getpid()), AsHwnd(window));
    ASSERT_EQ(StartShare(c.share_mode), 1);
    EXPECT_TRUE(notify.WaitFor(SHARE_NOTIFY_CAPTURE_ERROR, kWaitMs));
    encoder_->EndEncode();
    EXPECT_EQ(sink_.FrameCount(), 0u) << "no picture of the desktop";
  }
}

TEST_F(WaylandShareTest, NoX11CaptureOfTheDesktopEvenThroughXwayland) {
  struct Case {
    const char* name;
    bool legacy;
    bool wayland_display;
  };
  const Case cases[] = {{"legacy library", true, true},
                        {"legacy library, Xwayland alone", true, false},
                        {"new library, Xwayland alone", false, false}};
  const std::string wayland_display = getenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(Draw(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An encoder of its own: after a failed start, the format that UpdateDesktopFormat set
    // up stays until the encoder goes.
    encoder_ = std::make_unique<CScreenShareEncode>();
    encoder_->SetDataTran(&sink_);
    if (c.legacy)
      ForceLegacyPath();
    if (!c.wayland_display)
      unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(StartShare(3), 0);
    setenv("WAYLAND_DISPLAY", wayland_display.c_str(), 1);
    Win32Test_Reset();
    settings_->Write({});
    encoder_->EndEncode();
    EXPECT_TRUE(HasLine("m_pScreenCaptureMgr->Initialize 失败"));
    if (!c.legacy) {
      EXPECT_TRUE(HasLine("初始化新的屏幕捕获方式失败，切换为旧的方式"));
    }
    EXPECT_EQ(sink_.FrameCount(), 0u);
    log_.Clear();
  }
}

}  // namespace
}  // namespace kse::wayland_test
