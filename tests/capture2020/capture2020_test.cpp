// KeloScreenCapture2020 against a private Xvfb per test: pictures, change tracking, scaling,
// size changes, frame-rate bound, shared window, own windows, lost display.
#include "KeloScreenCapture2020.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "testing/xvfb_server.h"
#include "x_test_display.h"

// Xlib's macros clash with GoogleTest: its headers come last.
#include <X11/extensions/Xrandr.h>

namespace kse::testing {
namespace {

constexpr int kTolerance = 3;

struct CaptureDeleter {
  void operator()(IScreenCapture2020* p) const { DestroyScreenCapture2020(p); }
};
using CapturePtr = std::unique_ptr<IScreenCapture2020, CaptureDeleter>;

HWND AsHwnd(Window w) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(w));
}

::testing::AssertionResult IsColour(const Yuv& got, const Yuv& want) {
  auto near = [](int a, int b) { return a >= b - kTolerance && a <= b + kTolerance; };
  if (near(got.y, want.y) && near(got.u, want.u) && near(got.v, want.v))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "YUV " << got.y << "/" << got.u << "/" << got.v
                                       << ", expected " << want.y << "/" << want.u << "/" << want.v;
}

// A black-rooted Xvfb of the given size, the test's own client of it, and a capture object
// initialised on it. The pointer is parked in the bottom-right corner so that the drawn
// cursor stays away from the samples.
class Capture2020Test : public ::testing::Test {
 protected:
  void Start(int width, int height, const std::string& extra = "") {
    width_ = width;
    height_ = height;
    server_ = std::make_unique<XvfbServer>(width, height, "-br " + extra);
    ASSERT_TRUE(server_->ok());
    server_->ExportDisplay();
    x_ = std::make_unique<XTestDisplay>(server_->display());
    ASSERT_TRUE(x_->ok());
    x_->WarpPointer(width - 1, height - 1);
    capture_.reset(CreateScreenCapture2020());
    ASSERT_NE(capture_, nullptr);
  }
  void StartAndInit(int width, int height) {
    ASSERT_NO_FATAL_FAILURE(Start(width, height));
    ASSERT_TRUE(capture_->InitCapture(0));
    picture_ = PictureBuffer(width, height);
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  }
  Yuv At(int x, int y) const { return SampleI420(picture_, width_, height_, x, y); }
  // How many points of the last picture show the colour.
  int CountColour(const Yuv& colour) const {
    int n = 0;
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x)
        n += IsColour(At(x, y), colour) ? 1 : 0;
    }
    return n;
  }

  void TearDown() override {
    // A server left stopped by a failed assertion would hold the test client's close.
    if (server_)
      server_->Continue();
  }

  int width_ = 0, height_ = 0;
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<XTestDisplay> x_;
  CapturePtr capture_;
  std::vector<uint8_t> picture_;
};

TEST_F(Capture2020Test, FirstCallDeliversPictureThenStaticScreenGivesZero) {
  ASSERT_NO_FATAL_FAILURE(Start(320, 240));
  ASSERT_TRUE(capture_->InitCapture(0));
  EXPECT_EQ(capture_->GetScreenWidth(), 320);
  EXPECT_EQ(capture_->GetScreenHeight(), 240);
  picture_ = PictureBuffer(320, 240);
  EXPECT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  EXPECT_TRUE(IsColour(At(10, 10), kYuvBlack));
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), 300), 0);
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), 0), 0);
}

TEST_F(Capture2020Test, DrawnWindowAppearsAtItsPlaceBottomRowFirst) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  x_->CreateWindow(40, 20, 100, 30, kRgbRed);
  int64_t first = capture_->CaptureFrame(picture_.data(), 2000);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(IsColour(At(60, 30), kYuvRed));
  EXPECT_TRUE(IsColour(At(139, 49), kYuvRed));
  EXPECT_TRUE(IsColour(At(60, 240 - 1 - 30), kYuvBlack));  // the mirrored row stays black
  EXPECT_TRUE(IsColour(At(150, 30), kYuvBlack));
  // The buffer's first row is the screen's bottom row: nothing drawn there.
  EXPECT_EQ(picture_[60], kYuvBlack.y);

  x_->CreateWindow(200, 200, 40, 30, kRgbBlue);
  int64_t second = capture_->CaptureFrame(picture_.data(), 2000);
  EXPECT_GT(second, first);
  EXPECT_TRUE(IsColour(At(220, 215), kYuvBlue));
  EXPECT_TRUE(IsColour(At(60, 30), kYuvRed));
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), 300), 0);
}

TEST_F(Capture2020Test, CaptureSizeScalesThePicture) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  x_->CreateWindow(0, 0, 320, 40, kRgbGreen);  // top band
  x_->CreateWindow(0, 40, 160, 200, kRgbRed);  // left half below it
  struct Case {
    int width, height;
  } cases[] = {{160, 120}, {640, 480}, {200, 240}, {322, 242}, {161, 121}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    capture_->SetCaptureSize(c.width, c.height);
    // Exactly width x height x 3 / 2 bytes: an odd size must not write past it.
    std::vector<uint8_t> picture = PictureBuffer(c.width, c.height);
    ASSERT_GT(capture_->CaptureFrame(picture.data(), 2000), 0);
    auto at = [&](double fx, double fy) {
      return SampleI420(picture, c.width, c.height, static_cast<int>(fx * c.width),
                        static_cast<int>(fy * c.height));
    };
    EXPECT_TRUE(IsColour(at(0.25, 0.75), kYuvRed));
    EXPECT_TRUE(IsColour(at(0.75, 0.75), kYuvBlack));
    EXPECT_TRUE(IsColour(at(0.5, 0.05), kYuvGreen));
    EXPECT_TRUE(IsColour(at(0.25, 0.05), kYuvGreen));
  }
}

TEST_F(Capture2020Test, SlightlySmallerCaptureSizeIsCutFromTheMiddle) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  x_->CreateWindow(0, 0, 160, 240, kRgbRed);  // left half
  // 4 columns and 3 rows less: 2 columns go on the left and 1 row at the top, the rest on
  // the other sides. The edge at column 160 stays sharp: nothing is scaled.
  capture_->SetCaptureSize(316, 237);
  std::vector<uint8_t> picture = PictureBuffer(316, 237);
  ASSERT_GT(capture_->CaptureFrame(picture.data(), 2000), 0);
  EXPECT_EQ(SampleI420(picture, 316, 237, 157, 99).y, kYuvRed.y) << "screen column 159";
  EXPECT_EQ(SampleI420(picture, 316, 237, 158, 99).y, kYuvBlack.y) << "screen column 160";
  EXPECT_EQ(SampleI420(picture, 316, 237, 0, 0).y, kYuvRed.y);
  EXPECT_EQ(SampleI420(picture, 316, 237, 315, 236).y, kYuvBlack.y);
}

TEST_F(Capture2020Test, ImpossibleCaptureSizeKeepsThePreviousOne) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  capture_->SetCaptureSize(160, 120);
  capture_->SetCaptureSize(0, 120);
  capture_->SetCaptureSize(-160, 120);
  capture_->SetCaptureSize(100000, 100000);
  // A guard area behind the 160 x 120 picture must stay untouched.
  std::vector<uint8_t> picture(160 * 120 * 3 / 2 + 4096, 0xA5);
  ASSERT_GT(capture_->CaptureFrame(picture.data(), 2000), 0);
  for (size_t i = 160 * 120 * 3 / 2; i < picture.size(); ++i)
    ASSERT_EQ(picture[i], 0xA5) << i;
}

TEST_F(Capture2020Test, CursorIsDrawnAndItsMovementCountsAsChange) {
  struct Case {
    int switch_a;
    bool drawn;
  } cases[] = {{1, true}, {0, false}};
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  for (const Case& c : cases) {
    SCOPED_TRACE("switch A " + std::to_string(c.switch_a));
    capture_->SetSwitchA(c.switch_a);
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);  // the switch forces one
    ASSERT_EQ(capture_->CaptureFrame(picture_.data(), 200), 0);
    const int px = c.switch_a ? 100 : 200, py = 100;
    x_->WarpPointer(px, py);
    int64_t result = capture_->CaptureFrame(picture_.data(), c.drawn ? 2000 : 300);
    if (!c.drawn) {
      EXPECT_EQ(result, 0);
      capture_->SetSwitchB(0);  // make a picture anyway to look at it
      ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
      capture_->SetSwitchB(1);
    } else {
      EXPECT_GT(result, 0);
    }
    int brightest = 0;
    for (int y = py - 12; y <= py + 12; ++y)
      for (int x = px - 12; x <= px + 12; ++x)
        brightest = std::max(brightest, At(x, y).y);
    if (c.drawn)
      EXPECT_GT(brightest, 100);
    else
      EXPECT_LE(brightest, kYuvBlack.y + kTolerance);
  }
}

// A repaint is compared with the last picture: the same pixels make no new picture, and
// any difference, however small, in the repainted area or elsewhere does.
TEST_F(Capture2020Test, RepaintWithTheSamePixelsIsNoNewPicture) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  const Window repainted = x_->CreateWindow(20, 20, 120, 80, kRgbRed);
  const Window other = x_->CreateWindow(200, 150, 60, 40, kRgbGreen);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  Display* d = x_->display();
  GC gc = XCreateGC(d, repainted, 0, nullptr);
  // Two by two pixels: one chroma sample of the picture.
  auto point = [&](Window w, int x, int y, unsigned long rgb) {
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, w, gc, x, y, 2, 2);
    XSync(d, False);
  };
  struct Case {
    const char* name;
    std::function<void()> paint;
    bool new_picture;
    int x, y;  // a sample of the new picture
    Yuv colour;
  } cases[] = {
      {"the same colour again", [&] { x_->SetColour(repainted, kRgbRed); }, false, 0, 0, {}},
      {"four pixels differ", [&] { point(repainted, 60, 40, kRgbBlue); }, true, 80, 60, kYuvBlue},
      {"that picture again", [&] { point(repainted, 60, 40, kRgbBlue); }, false, 0, 0, {}},
      {"repainted, the pixel gone", [&] { x_->SetColour(repainted, kRgbRed); }, true, 80, 60,
       kYuvRed},
      {"same again while another window changes",
       [&] {
         x_->SetColour(repainted, kRgbRed);
         x_->SetColour(other, kRgbBlue);
       },
       true, 230, 170, kYuvBlue},
      {"both repainted as they are",
       [&] {
         x_->SetColour(repainted, kRgbRed);
         x_->SetColour(other, kRgbBlue);
       },
       false,
       0,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.paint();
    const int64_t result = capture_->CaptureFrame(picture_.data(), c.new_picture ? 2000 : 300);
    if (!c.new_picture) {
      EXPECT_EQ(result, 0);
      continue;
    }
    ASSERT_GT(result, 0);
    EXPECT_TRUE(IsColour(At(c.x, c.y), c.colour));
  }
  // A picture asked for is delivered also when nothing differs.
  capture_->SetShareWindow(nullptr);
  EXPECT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  XFreeGC(d, gc);
}

TEST_F(Capture2020Test, ScreenSizeChangeGivesMinusTwoOnceAndTheNewSize) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(640, 480));
  x_->CreateWindow(0, 0, 100, 100, kRgbRed);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  struct Case {
    int width, height;
    bool changes;
  } cases[] = {{320, 240, true}, {320, 240, false}, {640, 480, true}, {480, 360, true}};
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    // Xvfb refuses a frame buffer smaller than its output unless the output goes off.
    std::string command = "xrandr -d " + server_->display() + " --output screen --off --fb " +
                          size + " >/dev/null 2>&1";
    if (c.changes) {
      ASSERT_EQ(std::system(command.c_str()), 0);
    } else {
      // The same size again: the server still reports a screen change.
      Display* d = x_->display();
      XRRSetScreenSize(d, DefaultRootWindow(d), c.width, c.height, DisplayWidthMM(d, 0),
                       DisplayHeightMM(d, 0));
      XSync(d, False);
    }
    if (c.changes) {
      ASSERT_EQ(capture_->CaptureFrame(picture_.data(), 3000), CAPTURE2020_RESTARTED);
      EXPECT_EQ(capture_->GetScreenWidth(), c.width);
      EXPECT_EQ(capture_->GetScreenHeight(), c.height);
      capture_->SetCaptureSize(c.width, c.height);
      std::vector<uint8_t> picture = PictureBuffer(c.width, c.height);
      ASSERT_GT(capture_->CaptureFrame(picture.data(), 2000), 0);
      EXPECT_TRUE(IsColour(SampleI420(picture, c.width, c.height, 50, 50), kYuvRed));
      EXPECT_TRUE(IsColour(SampleI420(picture, c.width, c.height, c.width - 60, 150), kYuvBlack));
    }
    // No second -2 for the same change, and none for a notification without a new size.
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> picture = PictureBuffer(c.width, c.height);
      EXPECT_GE(capture_->CaptureFrame(picture.data(), 200), 0);
    }
    EXPECT_EQ(capture_->GetScreenWidth(), c.width);
  }
}

TEST_F(Capture2020Test, FrameRateBoundsPicturesPerSecond) {
  struct Case {
    int fps;
    int switch_b;  // 0: a picture every interval; 1: the test changes the screen each time
  } cases[] = {{10, 0}, {5, 1}, {25, 1}};
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  Window w = x_->CreateWindow(10, 10, 50, 50, kRgbRed);
  for (const Case& c : cases) {
    SCOPED_TRACE("fps " + std::to_string(c.fps) + " switch B " + std::to_string(c.switch_b));
    capture_->SetFrameRate(c.fps);
    capture_->SetSwitchB(c.switch_b);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int pictures = 0;
    bool red = true;
    while (Clock::now() - start < std::chrono::milliseconds(800)) {
      if (c.switch_b) {
        red = !red;
        x_->SetColour(w, red ? kRgbRed : kRgbBlue);
      }
      if (capture_->CaptureFrame(picture_.data(), 500) > 0)
        ++pictures;
    }
    const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
    // n pictures need at least n - 1 full intervals between the first and the last.
    EXPECT_LE(pictures, 1 + static_cast<int>(elapsed_s * c.fps)) << elapsed_s << " s";
    // And the rate is not starved: a loaded machine (the sanitizer pass runs many tests side
    // by side) may lose some intervals to scheduling, not most of them.
    EXPECT_GE(pictures, static_cast<int>(elapsed_s * c.fps / 3)) << elapsed_s << " s";
  }
}

// A change reported after the frame interval is read when the report arrives, not at a tick
// of the frame rate: at 2 frames per second, changes made at three phases of the interval
// each come out within a fraction of it.
TEST_F(Capture2020Test, ChangeIsReadWhenReportedNotOnATick) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  capture_->SetFrameRate(2);
  const Window w = x_->CreateWindow(10, 10, 50, 50, kRgbRed);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  using Clock = std::chrono::steady_clock;
  bool red = true;
  for (int idle_ms : {700, 850, 1000}) {
    SCOPED_TRACE(idle_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    red = !red;
    x_->SetColour(w, red ? kRgbRed : kRgbBlue);
    const auto start = Clock::now();
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 3000), 0);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(waited.count(), 200) << "a 500 ms tick would wait up to 500 ms";
    EXPECT_TRUE(IsColour(At(30, 30), red ? kYuvRed : kYuvBlue));
  }
}

TEST_F(Capture2020Test, SharedWindowLimitsPictureAndPoints) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  Window red = x_->CreateWindow(40, 40, 80, 60, kRgbRed);
  x_->CreateWindow(200, 150, 60, 40, kRgbGreen);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);

  capture_->SetShareWindow(AsHwnd(red));
  // A new share takes effect at once, even on a static screen.
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  EXPECT_TRUE(IsColour(At(80, 70), kYuvRed));
  EXPECT_TRUE(IsColour(At(230, 170), kYuvBlack));
  struct Point {
    int x, y;
    bool shared;
  } points[] = {{40, 40, true},    {119, 99, true}, {120, 70, false}, {80, 39, false},
                {230, 170, false}, {-1, 50, false}, {320, 50, false}, {50, 240, false}};
  for (const Point& p : points) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_EQ(capture_->IsPointShared(p.x, p.y), p.shared);
  }

  capture_->SetShareWindow(nullptr);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  EXPECT_TRUE(IsColour(At(230, 170), kYuvGreen));
  EXPECT_TRUE(capture_->IsPointShared(230, 170));
  EXPECT_FALSE(capture_->IsPointShared(320, 0));

  // The shared window goes away: nothing of the screen is shown any more.
  capture_->SetShareWindow(AsHwnd(red));
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  x_->Destroy(red);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  EXPECT_TRUE(IsColour(At(80, 70), kYuvBlack));
  EXPECT_TRUE(IsColour(At(230, 170), kYuvBlack));
  EXPECT_FALSE(capture_->IsPointShared(80, 70));
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), 200), 0);

  // Sharing nothing: one black picture, and drawing on the screen changes nothing.
  capture_->SetShareWindow(CAPTURE2020_SHARE_NOTHING);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  EXPECT_TRUE(IsColour(At(230, 170), kYuvBlack));
  EXPECT_FALSE(capture_->IsPointShared(230, 170));
  x_->CreateWindow(0, 0, 320, 240, kRgbRed);
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), 300), 0);
  // Asking again for the same share gives a fresh picture.
  capture_->SetShareWindow(CAPTURE2020_SHARE_NOTHING);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  EXPECT_TRUE(IsColour(At(80, 70), kYuvBlack));
}

// Damage seen while the frame interval still runs is looked at before the read (is it in
// the shared window at all?) and must still count at the read: the picture then compares
// with the previous one where the screen was damaged before and after that look.
TEST_F(Capture2020Test, SharedWindowDamageSeenBeforeTheReadCountsAtTheRead) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  const Window shared = x_->CreateWindow(20, 20, 120, 80, kRgbRed);
  const Window other = x_->CreateWindow(200, 150, 60, 40, kRgbGreen);
  capture_->SetFrameRate(1);
  Display* d = x_->display();
  GC gc = XCreateGC(d, shared, 0, nullptr);
  struct Case {
    const char* name;
    Window window;
    int x, y;  // in the window: two by two pixels, one chroma sample
    bool new_picture;
  } cases[] = {
      {"outside the shared window", other, 20, 20, false},
      {"inside", shared, 60, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->SetShareWindow(AsHwnd(shared));  // a picture asked for: the interval starts
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
    XSetForeground(d, gc, kRgbBlue);
    XFillRectangle(d, c.window, gc, c.x, c.y, 2, 2);
    XSync(d, False);
    // Within the interval since the last picture: the damage is seen, nothing is read yet.
    ASSERT_EQ(capture_->CaptureFrame(picture_.data(), 100), 0);
    const int64_t result = capture_->CaptureFrame(picture_.data(), 1500);
    if (!c.new_picture) {
      EXPECT_EQ(result, 0);
      continue;
    }
    ASSERT_GT(result, 0);
    EXPECT_TRUE(IsColour(At(20 + c.x + 1, 20 + c.y + 1), kYuvBlue));
  }
  XFreeGC(d, gc);
}

TEST_F(Capture2020Test, ShareSelfBlanksOwnWindowsWhereUncovered) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  x_->CreateWindow(20, 20, 100, 80, kRgbRed, getpid());         // own
  x_->CreateWindow(200, 150, 60, 40, kRgbGreen, getpid() + 1);  // another process
  // Another process's, above the own one. (A window this process makes without the property
  // is its own: the server names the client that made it.)
  x_->CreateWindow(90, 60, 60, 60, kRgbBlue, getpid() + 2);
  struct Case {
    int share_self;
    Yuv own;
  } cases[] = {{0, kYuvBlack}, {1, kYuvRed}, {0, kYuvBlack}};
  for (const Case& c : cases) {
    SCOPED_TRACE("share self " + std::to_string(c.share_self));
    capture_->SetShareSelf(c.share_self);
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
    EXPECT_TRUE(IsColour(At(40, 40), c.own));
    EXPECT_TRUE(IsColour(At(100, 70), kYuvBlue));  // the covering part stays
    EXPECT_TRUE(IsColour(At(230, 170), kYuvGreen));
    EXPECT_EQ(capture_->IsPointShared(40, 40), c.share_self != 0);
    EXPECT_TRUE(capture_->IsPointShared(100, 70));
    EXPECT_TRUE(capture_->IsPointShared(230, 170));
  }
}

// Geometry of the scenes below: the shared window, and a window of 100 x 80 that appears
// over its bottom-right part (80 x 60 of it) and beyond it.
constexpr int kSharedX = 40, kSharedY = 40, kSharedW = 160, kSharedH = 120;
constexpr int kCoverX = 120, kCoverY = 100, kCoverW = 100, kCoverH = 80;
constexpr int kOverlap = 80 * 60;

TEST_F(Capture2020Test, WindowsOverTheSharedOneShowOnlyWhenTheirProcessIsShared) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  const long shared_pid = getpid() + 1, other_pid = getpid() + 2;
  const Window shared =
      x_->CreateWindow(kSharedX, kSharedY, kSharedW, kSharedH, kRgbRed, shared_pid);
  struct Case {
    const char* name;
    long pid;  // of the window that appears over the shared one
    int share_self;
    bool shown;
  } cases[] = {
      {"another program's window", other_pid, 1, false},
      {"a popup of the shared window's process", shared_pid, 1, true},
      {"this process's window, this process shared", getpid(), 1, true},
      {"this process's window, this process not shared", getpid(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->SetShareSelf(c.share_self);
    capture_->SetShareWindow(AsHwnd(shared));
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
    ASSERT_TRUE(IsColour(At(150, 120), kYuvRed));
    const Window cover = x_->CreateWindow(kCoverX, kCoverY, kCoverW, kCoverH, kRgbBlue, c.pid);
    // The very next picture already judges the new window.
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
    EXPECT_EQ(CountColour(kYuvBlue), c.shown ? kOverlap : 0);
    EXPECT_TRUE(IsColour(At(150, 120), c.shown ? kYuvBlue : kYuvBlack));  // covered
    EXPECT_TRUE(IsColour(At(60, 60), kYuvRed));                           // not covered
    EXPECT_TRUE(IsColour(At(210, 170), kYuvBlack));  // the cover outside the shared window
    EXPECT_EQ(capture_->IsPointShared(150, 120), c.shown);
    EXPECT_TRUE(capture_->IsPointShared(60, 60));
    EXPECT_FALSE(capture_->IsPointShared(210, 170));
    // Gone again: the shared window shows whole.
    x_->Destroy(cover);
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
    EXPECT_EQ(CountColour(kYuvRed), kSharedW * kSharedH);
    EXPECT_TRUE(capture_->IsPointShared(150, 120));
  }
}

// Another program's window that comes over the shared one by moving there or by being raised
// above it is blanked in the next picture too.
TEST_F(Capture2020Test, WindowThatMovesOrIsRaisedOverTheSharedOneIsBlanked) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  struct Case {
    const char* name;
    bool below;       // made before the shared window, which then covers it
    int x, y;         // where it is made
    bool move_there;  // moved to (kCoverX, kCoverY) ...
  } cases[] = {
      {"moved over it", false, 210, 160, true},
      {"raised above it", true, kCoverX, kCoverY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window other = 0;
    if (c.below)
      other = x_->CreateWindow(c.x, c.y, kCoverW, kCoverH, kRgbBlue, getpid() + 2);
    const Window shared =
        x_->CreateWindow(kSharedX, kSharedY, kSharedW, kSharedH, kRgbRed, getpid() + 1);
    if (!c.below)
      other = x_->CreateWindow(c.x, c.y, kCoverW, kCoverH, kRgbBlue, getpid() + 2);
    capture_->SetShareWindow(AsHwnd(shared));
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
    ASSERT_EQ(CountColour(kYuvRed), kSharedW * kSharedH);
    // ... or raised.
    if (c.move_there)
      XMoveWindow(x_->display(), other, kCoverX, kCoverY);
    else
      XRaiseWindow(x_->display(), other);
    XSync(x_->display(), False);
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
    EXPECT_EQ(CountColour(kYuvBlue), 0);
    EXPECT_EQ(CountColour(kYuvRed), kSharedW * kSharedH - kOverlap);
    EXPECT_TRUE(IsColour(At(150, 120), kYuvBlack));
    EXPECT_FALSE(capture_->IsPointShared(150, 120));
    x_->Destroy(other);
    x_->Destroy(shared);
  }
}

// With a reparenting window manager the top-level windows are its frames, which carry no
// process; the client window inside each names it.
TEST_F(Capture2020Test, FramedWindowsAreJudgedByTheProcessOfTheirClient) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  const long shared_pid = getpid() + 1, other_pid = getpid() + 2;
  constexpr unsigned long kRgbGrey = 0x808080;
  // The shared client is (50, 50) to (190, 150), inside its frame's border of 10.
  const Window shared = x_->CreateFramedWindow(kSharedX, kSharedY, kSharedW, kSharedH, 10, kRgbGrey,
                                               kRgbRed, shared_pid);
  struct Case {
    const char* name;
    long pid;  // of the client in the frame that appears over the shared one
    bool shown;
  } cases[] = {
      {"another program's frame", other_pid, false},
      {"a dialog of the shared program", shared_pid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->SetShareWindow(AsHwnd(shared));
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
    ASSERT_TRUE(IsColour(At(150, 120), kYuvRed));
    EXPECT_TRUE(IsColour(At(45, 45), kYuvBlack)) << "the frame lies outside the shared window";
    // Its frame (green) from (120, 100), its client (blue) from (130, 110): over the shared
    // client 60 x 40 of the client and 70 x 50 - 60 x 40 of the frame.
    Window cover_frame = 0;
    x_->CreateFramedWindow(kCoverX, kCoverY, kCoverW, kCoverH, 10, kRgbGreen, kRgbBlue, c.pid,
                           &cover_frame);
    ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
    EXPECT_EQ(CountColour(kYuvBlue), c.shown ? 60 * 40 : 0);
    EXPECT_EQ(CountColour(kYuvGreen), c.shown ? 70 * 50 - 60 * 40 : 0);
    EXPECT_TRUE(IsColour(At(80, 80), kYuvRed));
    EXPECT_EQ(capture_->IsPointShared(150, 120), c.shown);  // on the client
    EXPECT_EQ(capture_->IsPointShared(125, 105), c.shown);  // on the frame
    EXPECT_TRUE(capture_->IsPointShared(80, 80));
    x_->Destroy(cover_frame);
  }
}

// A window that carries no _NET_WM_PID, made by another client in another process: the
// server tells which process made it.
TEST_F(Capture2020Test, AnotherProcesssWindowWithoutThePropertyIsBlanked) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  ChildProcessWindow child(server_->display(), kCoverX, kCoverY, kCoverW, kCoverH, kRgbBlue);
  ASSERT_TRUE(child.ok());
  const Window shared =
      x_->CreateWindow(kSharedX, kSharedY, kSharedW, kSharedH, kRgbRed, getpid() + 1);
  capture_->SetShareWindow(AsHwnd(shared));
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  ASSERT_TRUE(child.Show());
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  EXPECT_EQ(CountColour(kYuvBlue), 0);
  EXPECT_TRUE(IsColour(At(150, 120), kYuvBlack));
  EXPECT_EQ(CountColour(kYuvRed), kSharedW * kSharedH - kOverlap);
  EXPECT_FALSE(capture_->IsPointShared(150, 120));
  EXPECT_TRUE(capture_->IsPointShared(60, 60));
}

// A window without a background paints nothing when it is mapped, so it damages nothing.
// The next read, here for a repaint of the shared window with the same pixels, still owes a
// picture that blanks it: the cut changed where the screen did not.
TEST_F(Capture2020Test, CoverThatPaintsNothingIsBlankedAtTheNextRead) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  const Window shared =
      x_->CreateWindow(kSharedX, kSharedY, kSharedW, kSharedH, kRgbRed, getpid() + 1);
  capture_->SetShareWindow(AsHwnd(shared));
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  x_->CreateUnpaintedWindow(kCoverX, kCoverY, kCoverW, kCoverH, getpid() + 2);
  x_->SetColour(shared, kRgbRed);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  EXPECT_TRUE(IsColour(At(150, 120), kYuvBlack));
  EXPECT_EQ(CountColour(kYuvRed), kSharedW * kSharedH - kOverlap);
  EXPECT_FALSE(capture_->IsPointShared(150, 120));
}

TEST_F(Capture2020Test, HostCallsDoNotWaitForCaptureTimeout) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  Window red = x_->CreateWindow(40, 40, 80, 60, kRgbRed);
  ASSERT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  ASSERT_EQ(capture_->CaptureFrame(picture_.data(), 200), 0);
  std::atomic<bool> entered{false}, returned{false};
  std::atomic<int64_t> result{0};
  std::thread capture_thread([&] {
    entered = true;
    result = capture_->CaptureFrame(picture_.data(), 10000);
    returned = true;
  });
  while (!entered)
    std::this_thread::yield();
  bool answered_during_wait = true;
  for (int i = 0; i < 20; ++i) {
    if (!capture_->IsPointShared(50, 50))
      answered_during_wait = false;
    capture_->SetShareSelf(1);
  }
  answered_during_wait = answered_during_wait && !returned;
  // A new share ends the wait with a picture of the window alone.
  capture_->SetShareWindow(AsHwnd(red));
  capture_thread.join();
  EXPECT_TRUE(answered_during_wait);
  EXPECT_GT(result.load(), 0);
  EXPECT_TRUE(IsColour(At(80, 70), kYuvRed));
}

TEST_F(Capture2020Test, InitFailsWithoutDisplayOrExtensions) {
  struct Case {
    const char* name;
    const char* xvfb_args;  // null: no server
    const char* display;    // null: DISPLAY unset; "" : the server's
  } cases[] = {{"DISPLAY unset", nullptr, nullptr},
               {"no server", nullptr, ":65001"},
               {"no MIT-SHM", "-extension MIT-SHM", ""},
               {"no DAMAGE", "-extension DAMAGE", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<XvfbServer> server;
    if (c.xvfb_args) {
      server = std::make_unique<XvfbServer>(320, 240, c.xvfb_args);
      ASSERT_TRUE(server->ok());
      server->ExportDisplay();
    } else if (c.display) {
      setenv("DISPLAY", c.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    CapturePtr capture(CreateScreenCapture2020());
    ASSERT_NE(capture, nullptr);
    EXPECT_FALSE(capture->InitCapture(0));
    std::vector<uint8_t> picture = PictureBuffer(320, 240);
    EXPECT_EQ(capture->CaptureFrame(picture.data(), 100), CAPTURE2020_ERROR);
    EXPECT_EQ(capture->GetScreenWidth(), 0);
    EXPECT_FALSE(capture->IsPointShared(0, 0));
    capture->UninitCapture();
  }
}

TEST_F(Capture2020Test, LostDisplayGivesMinusOneWithoutExiting) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  x_->Close();  // the test's own client would end the process on the loss
  server_.reset();
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), 3000), CAPTURE2020_ERROR);
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), 100), CAPTURE2020_ERROR);
  EXPECT_FALSE(capture_->IsPointShared(10, 10));
  capture_->UninitCapture();
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), 100), CAPTURE2020_ERROR);
}

// Runs step on a thread of its own; true when it returned within timeout_ms. Either way the
// step has returned when this returns: a step still waiting then is let go with release.
bool ReturnsWithin(int timeout_ms,
                   const std::function<void()>& step,
                   const std::function<void()>& release) {
  auto done = std::async(std::launch::async, step);
  const bool in_time =
      done.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
  if (!in_time)
    release();
  done.wait();
  return in_time;
}

// A server that stops answering (SIGSTOP) keeps the connections open: the capture waits for
// it until the object gives up on it.
TEST_F(Capture2020Test, AbandonDisplayEndsTheWaitsForAStoppedServer) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  // With this process's windows left out, a point's answer asks the server.
  capture_->SetShareSelf(0);
  server_->Stop();
  std::atomic<int64_t> result{0};
  std::atomic<bool> point{true};
  auto capture = std::async(std::launch::async, [&] {
    result = capture_->CaptureFrame(picture_.data(), 60000);  // asks for the pointer
  });
  ASSERT_TRUE(server_->WaitForUnreadRequest(5000));
  auto query = std::async(std::launch::async, [&] { point = capture_->IsPointShared(10, 10); });
  ASSERT_TRUE(server_->WaitForUnreadRequest(5000, 2)) << "the query waits for the server too";
  capture_->AbandonDisplay();
  const bool ended = capture.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
                     query.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "a call still waits for the stopped server";
  server_->Continue();
  capture.wait();
  query.wait();
  EXPECT_EQ(result.load(), CAPTURE2020_ERROR);
  EXPECT_FALSE(point.load());
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), 100), CAPTURE2020_ERROR);
  capture_->UninitCapture();
  // A new connection to the server, which answers again, captures as before.
  ASSERT_TRUE(capture_->InitCapture(0));
  EXPECT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
}

TEST_F(Capture2020Test, UninitCaptureGivesUpOnAStoppedServer) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  server_->Stop();
  // Closing waits at most a second for the server; the rest is room for a busy machine.
  EXPECT_TRUE(ReturnsWithin(
      5000, [&] { capture_->UninitCapture(); }, [&] { server_->Continue(); }));
  EXPECT_EQ(capture_->CaptureFrame(picture_.data(), 100), CAPTURE2020_ERROR);
  server_->Continue();
  ASSERT_TRUE(capture_->InitCapture(0));
  EXPECT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
}

TEST_F(Capture2020Test, ReinitialisesAfterUninit) {
  ASSERT_NO_FATAL_FAILURE(StartAndInit(320, 240));
  capture_->UninitCapture();
  EXPECT_EQ(capture_->GetScreenWidth(), 0);
  ASSERT_TRUE(capture_->InitCapture(7));  // no screen 7: the default screen
  EXPECT_EQ(capture_->GetScreenWidth(), 320);
  EXPECT_GT(capture_->CaptureFrame(picture_.data(), 2000), 0);
  EXPECT_EQ(capture_->CaptureFrame(nullptr, 100), -3);
}

}  // namespace
}  // namespace kse::testing
