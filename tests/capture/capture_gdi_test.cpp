// The legacy capture manager on GDI (Windows): formats, pictures of the desktop's windows,
// process sharing, the cursor, stop and refresh. Windows of this process and of another
// process are drawn on the desktop that the test pass shares.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "KeloScreenCapture.h"
#include "testing/windows_test_window.h"

namespace kse::capture_test {
namespace {

using kse::testing::OtherProcessWindow;
using kse::testing::PumpMessages;
using kse::testing::TestWindow;

// Every pair of these colours, and each of them against black, differs by far more than 2 in some
// channel, so the tolerance in Near cannot mix them up.
constexpr uint32_t kRed = 0xD02020;
constexpr uint32_t kGreen = 0x20B020;
constexpr uint32_t kBlue = 0x2020D0;

// What the manager delivered: every format and the last picture, copied.
class RecordingHandler : public IScreenCaptureHandler {
 public:
  // One reported format. size is the byte count of a whole picture and is kept because the picture
  // callback gets only a pointer.
  struct Format {
    int width, height, bits, reserved, size;
  };
  void OnCaptureFormat(ScreenCaptureFormat* format, int size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The two reserved fields are ORed together, so one comparison with 0 checks both.
    formats_.push_back(Format{format->wWidth, format->wHeight, format->wBitCount,
                              static_cast<int>(format->dwReserved) | format->wReserved, size});
    events_.push_back('F');
  }
  void OnCaptureFrame(unsigned char* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Needs a format to have arrived first: the newest one tells how many bytes to copy. The copy
    // lets the tests read pixels after the callback has returned.
    const Format& f = formats_.back();
    picture_.assign(data, data + f.size);
    events_.push_back('P');
  }
  std::vector<Format> formats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return formats_;
  }
  // One letter per delivery in order of arrival: "FPP" is a format followed by two pictures.
  std::string events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Pixel (x, y) from the top of the last picture as 0xRRGGBB.
  uint32_t Pixel(int x, int y) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Format& f = formats_.back();
    const int bytes = f.bits / 8;
    // Rows are padded to a multiple of 4 bytes. A width of 1366 at 24 bits gives (32784 + 31) / 32
    // = 1024 whole words rounded up to 1025, so 4100 bytes.
    const int pitch = (f.width * f.bits + 31) / 32 * 4;
    // The picture is stored bottom row first, so y = 0 is the last row of the buffer. Bytes lie as
    // B, G, R; the fourth byte of a 32-bit pixel is ignored.
    const uint8_t* p = picture_.data() + static_cast<size_t>(f.height - 1 - y) * pitch + x * bytes;
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }

 private:
  std::mutex mutex_;
  std::vector<Format> formats_;
  std::string events_;
  std::vector<uint8_t> picture_;
};

// Compares channel by channel, so a difference cannot carry from one into the next. 0xD22020 still
// counts as kRed, 0xD32020 does not.
bool Near(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > 2)
      return false;
  }
  return true;
}

class CaptureGdiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = CreateScreenCaptureMgr();
    ASSERT_NE(mgr_, nullptr);
    // The pointer away from every window of the tests.
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 2, GetSystemMetrics(SM_CYSCREEN) - 2);
  }
  // Runs before the members are destroyed, so handler_ outlives the manager that was given its
  // address.
  void TearDown() override { DestroyScreenCaptureMgr(); }

  // Initialises and starts the manager, then takes one picture.
  void StartAndCapture(int bits, bool desktop) {
    ASSERT_EQ(mgr_->Initialize(&handler_, bits), 1);
    mgr_->SetShareDesktop(desktop ? 1 : 0);
    ASSERT_EQ(mgr_->StartCapture(), 1);
    mgr_->CaptureScreen();
  }

  IScreenCaptureMgr* mgr_ = nullptr;
  RecordingHandler handler_;
};

TEST_F(CaptureGdiTest, ReportsTheScreenFormatBeforeTheFirstPictureAtEitherDepth) {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  for (int bits : {24, 32}) {
    SCOPED_TRACE(bits);
    // A fresh handler for each depth, so that the events and formats counted below belong to this
    // round alone.
    RecordingHandler handler;
    ASSERT_EQ(mgr_->Initialize(&handler, bits), 1);
    mgr_->SetShareDesktop(1);
    ASSERT_EQ(mgr_->StartCapture(), 1);
    mgr_->CaptureScreen();
    mgr_->CaptureScreen();
    // Ends delivery before the handler of this round goes out of scope.
    mgr_->StopCapture();
    EXPECT_EQ(handler.events(), "FPP");
    ASSERT_EQ(handler.formats().size(), 1u);
    const RecordingHandler::Format f = handler.formats()[0];
    EXPECT_EQ(f.width, width);
    EXPECT_EQ(f.height, height);
    EXPECT_EQ(f.bits, bits);
    EXPECT_EQ(f.reserved, 0);
    // The padded row times the height: a row 1280 pixels wide takes 3840 bytes at 24 bits and 5120
    // at 32.
    EXPECT_EQ(f.size, (width * bits + 31) / 32 * 4 * height);
  }
}

TEST_F(CaptureGdiTest, InitializeRefusesOtherDepthsAndANullHandler) {
  EXPECT_EQ(mgr_->Initialize(nullptr, 24), 0);
  EXPECT_EQ(mgr_->Initialize(&handler_, 16), 0);
  EXPECT_EQ(mgr_->StartCapture(), 0);  // never initialised
}

TEST_F(CaptureGdiTest, DesktopPictureShowsTheWindowsBottomRowFirst) {
  TestWindow red(40, 30, 64, 48, kRed);
  TestWindow blue(300, 200, 50, 40, kBlue);
  ASSERT_TRUE(red.ok() && blue.ok());
  StartAndCapture(24, true);
  EXPECT_TRUE(Near(handler_.Pixel(41, 31), kRed)) << std::hex << handler_.Pixel(41, 31);
  // The window covers x 40 to 103 and y 30 to 77, so this is its last pixel and (104, 78) lies
  // just past the corner.
  EXPECT_TRUE(Near(handler_.Pixel(103, 77), kRed));
  EXPECT_FALSE(Near(handler_.Pixel(104, 78), kRed));
  EXPECT_TRUE(Near(handler_.Pixel(300, 200), kBlue));
  EXPECT_TRUE(Near(handler_.Pixel(349, 239), kBlue));
  EXPECT_FALSE(Near(handler_.Pixel(350, 240), kBlue));
}

TEST_F(CaptureGdiTest, OnlyTheAddedProcessesWindowsAreVisibleAndShared) {
  TestWindow own(40, 30, 64, 48, kRed);
  OtherProcessWindow other(300, 200, 50, 40, kGreen);
  ASSERT_TRUE(own.ok() && other.ok());
  struct Case {
    const char* what;
    std::vector<DWORD> pids;
    bool own_shown, other_shown;
  } cases[] = {
      {"no process: all black", {}, false, false},
      {"the other process", {other.pid()}, false, true},
      {"this process", {GetCurrentProcessId()}, true, false},
      {"both", {other.pid(), GetCurrentProcessId()}, true, true},
  };
  ASSERT_EQ(mgr_->Initialize(&handler_, 24), 1);
  // SetShareDesktop has not been called yet, so these cases also rely on desktop sharing being off
  // by default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (DWORD pid : c.pids)
      mgr_->AddShareProcess(pid);
    ASSERT_EQ(mgr_->StartCapture(), 1);  // StopCapture below forgot the processes
    mgr_->CaptureScreen();
    // (60, 50) lies inside this process's window, (320, 220) inside the other one and (700, 600)
    // outside both.
    EXPECT_EQ(Near(handler_.Pixel(60, 50), kRed), c.own_shown);
    EXPECT_EQ(Near(handler_.Pixel(320, 220), kGreen), c.other_shown);
    // Neither window: the bare desktop is black.
    EXPECT_EQ(handler_.Pixel(700, 600), 0u);
    POINT own_point{60, 50};
    POINT other_point{320, 220};
    POINT bare{700, 600};
    EXPECT_EQ(mgr_->IsPointShared(&own_point) != 0, c.own_shown);
    EXPECT_EQ(mgr_->IsPointShared(&other_point) != 0, c.other_shown);
    EXPECT_EQ(mgr_->IsPointShared(&bare), 0);
    mgr_->StopCapture();
  }
  mgr_->SetShareDesktop(1);
  POINT bare{700, 600};
  // Asked after the last StopCapture: sharing the desktop is enough to make a bare point shared,
  // with no capture running.
  EXPECT_NE(mgr_->IsPointShared(&bare), 0);
  EXPECT_EQ(mgr_->IsPointShared(nullptr), 0);
}

TEST_F(CaptureGdiTest, AWindowAboveASharedOneIsBlackedOut) {
  OtherProcessWindow shared(300, 200, 200, 150, kGreen);
  ASSERT_TRUE(shared.ok());
  TestWindow above(350, 250, 40, 30, kRed);  // made later: above the shared window
  ASSERT_TRUE(above.ok());
  ASSERT_EQ(mgr_->Initialize(&handler_, 32), 1);
  mgr_->AddShareProcess(shared.pid());
  ASSERT_EQ(mgr_->StartCapture(), 1);
  mgr_->CaptureScreen();
  EXPECT_TRUE(Near(handler_.Pixel(320, 220), kGreen));
  // The upper window covers x 350 to 389 and y 250 to 279. Exact zero is expected here, not the
  // red of a window that is not shared.
  EXPECT_EQ(handler_.Pixel(360, 260), 0u);
  // Six pixels right of the covering window and still inside the shared one: only the overlap is
  // blacked out.
  EXPECT_TRUE(Near(handler_.Pixel(395, 260), kGreen));
}

TEST_F(CaptureGdiTest, DrawsTheCursorWhereThePointerIs) {
  TestWindow window(100, 100, 200, 200, kBlue);
  ASSERT_TRUE(window.ok());
  StartAndCapture(24, true);
  // Counts the pixels that are not blue in the 16 by 16 square whose top left corner is the later
  // pointer position.
  auto differing = [&] {
    int n = 0;
    for (int y = 150; y < 166; ++y) {
      for (int x = 150; x < 166; ++x)
        n += !Near(handler_.Pixel(x, y), kBlue);
    }
    return n;
  };
  // SetUp moved the pointer to the far corner, so the square starts out plain and a later
  // difference comes from the cursor.
  EXPECT_EQ(differing(), 0);
  // Wine reports the cursor of the foreground window's thread, and a program that had the
  // foreground and ended leaves none: the window takes it, as the window under a user's
  // pointer has it.
  SetForegroundWindow(window.hwnd());
  SetCursorPos(150, 150);
  PumpMessages(100);
  mgr_->CaptureScreen();
  // The shape of the cursor depends on the system, so the test asks only for more than 10 of the
  // 256 pixels.
  EXPECT_GT(differing(), 10) << "no cursor drawn at its hot spot";
}

TEST_F(CaptureGdiTest, StopEndsDeliveryAndRefreshReportsTheFormatAgain) {
  StartAndCapture(24, true);
  EXPECT_EQ(mgr_->RefreshFormat(), 1);
  mgr_->CaptureScreen();
  mgr_->StopCapture();
  mgr_->CaptureScreen();  // stopped: nothing
  EXPECT_EQ(mgr_->RefreshFormat(), 0);
  // The start and its picture give "FP", the refresh and the next picture another "FP"; the calls
  // after the stop add nothing.
  EXPECT_EQ(handler_.events(), "FPFP");
  ASSERT_EQ(mgr_->StartCapture(), 1);
  mgr_->CaptureScreen();
  // StartCapture alone resumes delivery: the handler and depth given to Initialize survive the
  // stop.
  EXPECT_EQ(handler_.events(), "FPFPFP");
}

TEST_F(CaptureGdiTest, OneManagerPerProcess) {
  EXPECT_EQ(CreateScreenCaptureMgr(), mgr_);
  DestroyScreenCaptureMgr();
  // The old pointer is dead after the destroy, so mgr_ takes the new manager, which TearDown then
  // destroys.
  mgr_ = CreateScreenCaptureMgr();
  EXPECT_NE(mgr_, nullptr);
}

}  // namespace
}  // namespace kse::capture_test
