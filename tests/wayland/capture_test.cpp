// The capture object on a Wayland desktop (a headless sway, its screen-cast portal and
// PipeWire): the pictures show what a Wayland client drew, a still screen delivers nothing
// until a fresh picture is asked for, an output mode change is reported once, window shares
// and a compositor that ends are failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KeloScreenCapture2020.h"
#include "real_share.h"
#include "testing/wayland_test_window.h"
#include "wayland_desktop.h"

namespace kse::wayland_test {
namespace {

using kse::real_test::IsNear;
using kse::real_test::LumaPsnr;
using kse::real_test::RgbToYuv;
using kse::real_test::SampleI420;
using Clock = std::chrono::steady_clock;

// Time-out of one CaptureFrame call, as the encoder passes it at 15 frames per second.
constexpr int kCallMs = 198;
// How long a picture may take to arrive (the portal's hand-shake included).
constexpr int kArriveMs = 8000;
// The conversion alone loses little; the cursor the compositor draws costs a few dB.
constexpr double kMinPsnr = 35.0;

struct Deleter {
  void operator()(IScreenCapture2020* c) const { DestroyScreenCapture2020(c); }
};
using Capture = std::unique_ptr<IScreenCapture2020, Deleter>;

class WaylandCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InWaylandSession())
      GTEST_SKIP() << "not in a Wayland session (scripts/wayland-session)";
    window_ = std::make_unique<kse::testing::WaylandTestWindow>();
    ASSERT_TRUE(window_->ok());
    ASSERT_EQ(window_->width(), 1920);
    ASSERT_EQ(window_->height(), 1080);
    capture_.reset(CreateScreenCapture2020());
    ASSERT_TRUE(capture_);
    ASSERT_TRUE(capture_->InitCapture(0));
  }

  bool Draw(int seed) {
    const int w = window_->width(), h = window_->height();
    return window_->Show([=](int x, int y) { return TestPicture(x, y, w, h, seed); });
  }

  // Calls CaptureFrame as the encoder's capture thread does until it gives something other
  // than 0, for at most ms. 0 when nothing came.
  int64_t Next(int ms = kArriveMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    int64_t result = 0;
    while (result == 0 && Clock::now() < deadline)
      result = capture_->CaptureFrame(picture_.data(), kCallMs);
    return result;
  }

  void SizeFor(int width, int height) {
    capture_->SetCaptureSize(width, height);
    picture_.assign(static_cast<size_t>(width) * height * 3 / 2, 0);
  }

  // The picture shows the test picture of this seed.
  void ExpectShows(int width, int height, int seed) {
    const std::vector<uint32_t> screen = WholeTestPicture(width, height, seed);
    EXPECT_GE(LumaPsnr(picture_, width, height, screen, width, 0), kMinPsnr);
    const struct {
      int x, y;
      uint32_t rgb;
    } corners[] = {{8, 8, 0xFF0000},
                   {width - 8, 8, 0x0000FF},
                   {8, height - 8, 0x00FF00},
                   {width - 8, height - 8, 0xFFFFFF}};
    for (const auto& c : corners) {
      SCOPED_TRACE("corner " + std::to_string(c.x) + "," + std::to_string(c.y));
      EXPECT_TRUE(IsNear(SampleI420(picture_, width, height, c.x, c.y), RgbToYuv(c.rgb), 10));
    }
  }

  std::unique_ptr<kse::testing::WaylandTestWindow> window_;
  Capture capture_;
  std::vector<uint8_t> picture_;
};

TEST_F(WaylandCaptureTest, PicturesShowTheDesktopAndAStillScreenOnlyWhenAskedAgain) {
  ASSERT_TRUE(Draw(1));
  EXPECT_EQ(capture_->GetScreenWidth(), 1920);
  EXPECT_EQ(capture_->GetScreenHeight(), 1080);
  SizeFor(1920, 1080);
  ASSERT_GT(Next(), 0);
  ExpectShows(1920, 1080, 1);

  // Nothing changes: nothing is delivered, for as many calls as a share makes in a second.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(capture_->CaptureFrame(picture_.data(), kCallMs), 0);

  // The share handed over again (a viewer joined): the kept picture comes at once.
  picture_.assign(picture_.size(), 0);
  capture_->SetShareWindow(nullptr);
  const auto asked = Clock::now();
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), kCallMs), 0);
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(kCallMs));
  ExpectShows(1920, 1080, 1);

  // A new picture on the screen arrives as drawn.
  ASSERT_TRUE(Draw(2));
  const std::vector<uint32_t> second = WholeTestPicture(1920, 1080, 2);
  const auto drawn = Clock::now();
  do {
    ASSERT_GT(Next(), 0);
  } while (LumaPsnr(picture_, 1920, 1080, second, 1920, 0) < kMinPsnr &&
           Clock::now() - drawn < std::chrono::milliseconds(kArriveMs));
  ExpectShows(1920, 1080, 2);

  // A smaller capture size scales the picture; the new size asks for a picture itself.
  SizeFor(960, 540);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), kCallMs), 0);
  EXPECT_TRUE(IsNear(SampleI420(picture_, 960, 540, 4, 4), RgbToYuv(0xFF0000), 10));
  EXPECT_TRUE(IsNear(SampleI420(picture_, 960, 540, 955, 535), RgbToYuv(0xFFFFFF), 10));
}

TEST_F(WaylandCaptureTest, OutputModeChangeIsReportedOnceAndPicturesTakeTheNewSize) {
  ASSERT_TRUE(Draw(1));
  SizeFor(1920, 1080);
  ASSERT_GT(Next(), 0);

  ASSERT_TRUE(SwayMsg("output HEADLESS-1 mode 1280x720"));
  ASSERT_TRUE(window_->WaitForSizeOtherThan(1920, 1080, kArriveMs));
  ASSERT_EQ(window_->width(), 1280);
  ASSERT_TRUE(Draw(3));
  int64_t result;
  do {
    result = Next();
  } while (result > 0);  // pictures of the old size may still be on their way
  ASSERT_EQ(result, CAPTURE2020_RESTARTED);
  EXPECT_EQ(capture_->GetScreenWidth(), 1280);
  EXPECT_EQ(capture_->GetScreenHeight(), 720);
  SizeFor(1280, 720);
  // The portal backend drops the picture during which it learns the new size and sends the
  // next one only when the screen changes again, and the first pictures of the new size may
  // show the output before the window's new buffer: the window draws until its picture comes.
  const std::vector<uint32_t> drawn = WholeTestPicture(1280, 720, 3);
  bool shown = false;
  for (int i = 0; i < 8 && !shown; ++i) {
    result = Next(1000);
    shown = result > 0 && LumaPsnr(picture_, 1280, 720, drawn, 1280, 0) >= kMinPsnr;
    if (!shown) {
      ASSERT_TRUE(Draw(3));
    }
  }
  ASSERT_TRUE(shown);
  ExpectShows(1280, 720, 3);
  // Once per change.
  for (int i = 0; i < 3; ++i)
    EXPECT_GE(capture_->CaptureFrame(picture_.data(), kCallMs), 0);
}

TEST_F(WaylandCaptureTest, WindowSharesAreRefusedNotAnsweredWithTheDesktop) {
  struct Case {
    const char* name;
    HWND window;
  };
  const Case cases[] = {{"a window", reinterpret_cast<HWND>(static_cast<uintptr_t>(0x400001))},
                        {"nothing", CAPTURE2020_SHARE_NOTHING}};
  ASSERT_TRUE(Draw(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture(CreateScreenCapture2020());
    ASSERT_TRUE(capture->InitCapture(0));
    capture->SetCaptureSize(1920, 1080);
    capture->SetShareWindow(c.window);
    std::vector<uint8_t> picture(1920 * 1080 * 3 / 2);
    EXPECT_EQ(capture->CaptureFrame(picture.data(), kCallMs), CAPTURE2020_ERROR);
    EXPECT_EQ(capture->CaptureFrame(picture.data(), kCallMs), CAPTURE2020_ERROR);
    EXPECT_FALSE(capture->IsPointShared(100, 100));
  }
}

TEST_F(WaylandCaptureTest, CompositorThatEndsIsALostDisplay) {
  ASSERT_TRUE(Draw(1));
  SizeFor(1920, 1080);
  ASSERT_GT(Next(), 0);
  window_.reset();  // the test's own client goes with the compositor
  SwayMsg("exit");  // its answer may not come: the compositor goes first
  const auto ended = Clock::now();
  EXPECT_EQ(Next(), CAPTURE2020_ERROR);
  EXPECT_LT(Clock::now() - ended, std::chrono::seconds(2));
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), kCallMs), CAPTURE2020_ERROR);
}

}  // namespace
}  // namespace kse::wayland_test
