// KeloScreenCapture2020 on Windows: where DXGI duplication is unavailable (Wine) the GDI
// path captures, delivers only changed pictures, shows the shared window alone, blanks this
// process's windows, scales, and answers IsPointShared. Windows of this process and of
// another one are drawn on the desktop that the test pass shares.
#include <gtest/gtest.h>
#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KeloScreenCapture2020.h"
#include "libyuv/convert_argb.h"
#include "testing/windows_test_window.h"

namespace kse::capture2020_test {
namespace {

using kse::testing::OtherProcessWindow;
using kse::testing::PumpMessages;
using kse::testing::TestWindow;

constexpr uint32_t kRed = 0xD02020;
constexpr uint32_t kGreen = 0x20B020;
constexpr uint32_t kBlue = 0x2020D0;
constexpr int kTimeoutMs = 600;

// True where DXGI can duplicate the first output (Windows 8 and later with a display
// adapter); Wine answers E_NOTIMPL.
bool DuplicationAvailable() {
  IDXGIFactory1* factory = nullptr;
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void**>(&factory)))) {
    return false;
  }
  bool available = false;
  IDXGIAdapter1* adapter = nullptr;
  IDXGIOutput* output = nullptr;
  IDXGIOutput1* output1 = nullptr;
  ID3D11Device* device = nullptr;
  IDXGIOutputDuplication* duplication = nullptr;
  if (factory->EnumAdapters1(0, &adapter) == S_OK && adapter->EnumOutputs(0, &output) == S_OK &&
      SUCCEEDED(output->QueryInterface(IID_IDXGIOutput1, reinterpret_cast<void**>(&output1))) &&
      SUCCEEDED(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                                  D3D11_SDK_VERSION, &device, nullptr, nullptr))) {
    available = SUCCEEDED(output1->DuplicateOutput(device, &duplication));
  }
  if (duplication)
    duplication->Release();
  if (device)
    device->Release();
  if (output1)
    output1->Release();
  if (output)
    output->Release();
  if (adapter)
    adapter->Release();
  factory->Release();
  return available;
}

class Capture2020WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DuplicationAvailable()) {
      GTEST_SKIP() << "DXGI duplication works here: these tests cover the GDI path";
    }
    // The pointer parked in a corner, away from every sample.
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 2, GetSystemMetrics(SM_CYSCREEN) - 2);
    PumpMessages(50);
    capture_ = CreateScreenCapture2020();
    ASSERT_NE(capture_, nullptr);
    ASSERT_TRUE(capture_->InitCapture(0));
    width_ = capture_->GetScreenWidth();
    height_ = capture_->GetScreenHeight();
    SetSize(width_, height_);
  }
  void TearDown() override { DestroyScreenCapture2020(capture_); }

  void SetSize(int w, int h) {
    cw_ = w;
    ch_ = h;
    capture_->SetCaptureSize(w, h);
    picture_.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
  }
  int64_t Capture() { return capture_->CaptureFrame(picture_.data(), kTimeoutMs); }
  // Captures until a picture arrives (the first one may be taken before a window showed).
  int64_t CaptureNew() {
    int64_t r = 0;
    for (int i = 0; i < 5 && r <= 0; ++i) {
      PumpMessages(20);
      r = Capture();
    }
    return r;
  }
  // Pixel (x, y) from the top of the last picture, converted back to 0xRRGGBB.
  uint32_t Pixel(int x, int y) const {
    const uint8_t* yp = picture_.data();
    const uint8_t* up = yp + static_cast<size_t>(cw_) * ch_;
    const uint8_t* vp = up + static_cast<size_t>(cw_ / 2) * (ch_ / 2);
    const int row = ch_ - 1 - y;  // stored bottom row first
    uint8_t argb[4];
    libyuv::I420ToARGB(yp + static_cast<size_t>(row) * cw_ + x, cw_,
                       up + static_cast<size_t>(row / 2) * (cw_ / 2) + x / 2, cw_ / 2,
                       vp + static_cast<size_t>(row / 2) * (cw_ / 2) + x / 2, cw_ / 2, argb, 4, 1,
                       1);
    return (uint32_t{argb[2]} << 16) | (uint32_t{argb[1]} << 8) | argb[0];
  }
  static bool Near(uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16}) {
      if (std::abs(int((a >> shift) & 255) - int((b >> shift) & 255)) > 12)
        return false;
    }
    return true;
  }

  IScreenCapture2020* capture_ = nullptr;
  int width_ = 0, height_ = 0;
  int cw_ = 0, ch_ = 0;
  std::vector<uint8_t> picture_;
};

TEST_F(Capture2020WindowsTest, WithoutDuplicationTheDesktopIsCapturedThroughGdi) {
  EXPECT_EQ(width_, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(height_, GetSystemMetrics(SM_CYSCREEN));
  TestWindow red(40, 30, 64, 48, kRed);
  ASSERT_TRUE(red.ok());
  EXPECT_GT(CaptureNew(), 0);
  EXPECT_TRUE(Near(Pixel(42, 32), kRed)) << std::hex << Pixel(42, 32);
  EXPECT_TRUE(Near(Pixel(101, 75), kRed));
  EXPECT_FALSE(Near(Pixel(110, 85), kRed));
}

TEST_F(Capture2020WindowsTest, OnlyChangedPicturesAreDelivered) {
  TestWindow window(40, 30, 64, 48, kRed);
  ASSERT_TRUE(window.ok());
  const int64_t first = CaptureNew();
  ASSERT_GT(first, 0);
  // Nothing changes: the time-out passes without a picture, every time.
  EXPECT_EQ(Capture(), CAPTURE2020_NO_CHANGE);
  EXPECT_EQ(Capture(), CAPTURE2020_NO_CHANGE);
  window.Fill(kBlue);
  const int64_t next = Capture();
  EXPECT_EQ(next, first + 1);
  EXPECT_TRUE(Near(Pixel(60, 50), kBlue));
  // A new share window asks for a fresh picture even on a still screen.
  capture_->SetShareWindow(nullptr);
  EXPECT_EQ(Capture(), first + 2);
  // Switch B off: a picture every frame interval whether or not anything changed.
  capture_->SetSwitchB(0);
  EXPECT_EQ(Capture(), first + 3);
  EXPECT_EQ(Capture(), first + 4);
}

TEST_F(Capture2020WindowsTest, CursorIsDrawnAndItsMovementCountsAsChange) {
  TestWindow window(100, 100, 200, 200, kBlue);
  ASSERT_TRUE(window.ok());
  ASSERT_GT(CaptureNew(), 0);
  EXPECT_EQ(Capture(), CAPTURE2020_NO_CHANGE);
  // Wine reports the cursor of the foreground window's thread, and a program that had the
  // foreground and ended leaves none: the window takes it, as the window under a user's
  // pointer has it.
  SetForegroundWindow(window.hwnd());
  SetCursorPos(150, 150);
  PumpMessages(100);
  EXPECT_GT(Capture(), 0);
  int differing = 0;
  for (int y = 150; y < 166; ++y) {
    for (int x = 150; x < 166; ++x)
      differing += !Near(Pixel(x, y), kBlue);
  }
  EXPECT_GT(differing, 10) << "no cursor drawn at its hot spot";
  capture_->SetSwitchA(0);  // the cursor left out
  ASSERT_GT(Capture(), 0);
  EXPECT_TRUE(Near(Pixel(152, 152), kBlue));

  // Set up without the cursor, switch A cannot bring it back.
  capture_->UninitCapture();
  ASSERT_TRUE(capture_->InitCapture(CAPTURE2020_PARAM_NO_CURSOR));
  EXPECT_EQ(capture_->GetScreenWidth(), width_) << "the flag names no output";
  capture_->SetSwitchA(1);
  ASSERT_GT(CaptureNew(), 0);
  EXPECT_TRUE(Near(Pixel(152, 152), kBlue));
}

TEST_F(Capture2020WindowsTest, SharedWindowLimitsPictureAndPoints) {
  TestWindow shared(40, 30, 64, 48, kRed);
  OtherProcessWindow other(300, 200, 50, 40, kGreen);
  ASSERT_TRUE(shared.ok() && other.ok());
  capture_->SetShareWindow(shared.hwnd());
  ASSERT_GT(CaptureNew(), 0);
  EXPECT_TRUE(Near(Pixel(60, 50), kRed));
  EXPECT_EQ(Pixel(320, 220) & 0xF0F0F0, 0u);  // black outside the shared window
  EXPECT_TRUE(capture_->IsPointShared(60, 50));
  EXPECT_FALSE(capture_->IsPointShared(320, 220));
  EXPECT_FALSE(capture_->IsPointShared(-1, 50));
  EXPECT_FALSE(capture_->IsPointShared(width_, 50));

  capture_->SetShareWindow(other.hwnd());
  ASSERT_GT(Capture(), 0);
  EXPECT_EQ(Pixel(60, 50) & 0xF0F0F0, 0u);
  EXPECT_TRUE(Near(Pixel(320, 220), kGreen));

  // Nothing shared: a black picture, and no change of the screen makes another one.
  capture_->SetShareWindow(CAPTURE2020_SHARE_NOTHING);
  ASSERT_GT(Capture(), 0);
  EXPECT_EQ(Pixel(320, 220) & 0xF0F0F0, 0u);
  EXPECT_FALSE(capture_->IsPointShared(320, 220));
  shared.Fill(kBlue);
  EXPECT_EQ(Capture(), CAPTURE2020_NO_CHANGE);
}

TEST_F(Capture2020WindowsTest, ShareSelfOffBlanksThisProcesssWindowsWhereUncovered) {
  TestWindow own(300, 200, 200, 150, kRed);
  ASSERT_TRUE(own.ok());
  OtherProcessWindow other(350, 250, 40, 30, kGreen);  // above the own window
  ASSERT_TRUE(other.ok());
  capture_->SetShareSelf(0);
  ASSERT_GT(CaptureNew(), 0);
  EXPECT_EQ(Pixel(320, 220) & 0xF0F0F0, 0u);
  EXPECT_TRUE(Near(Pixel(360, 260), kGreen));
  EXPECT_FALSE(capture_->IsPointShared(320, 220));
  EXPECT_TRUE(capture_->IsPointShared(360, 260));
  capture_->SetShareSelf(1);
  ASSERT_GT(Capture(), 0);
  EXPECT_TRUE(Near(Pixel(320, 220), kRed));
}

TEST_F(Capture2020WindowsTest, WindowsOverTheSharedOneShowOnlyWhenOfItsProcess) {
  // The shared window is this process's, (40, 30) to (240, 180); the windows put over it
  // cover 80 x 60 of its bottom-right part and reach beyond it.
  TestWindow shared(40, 30, 200, 150, kRed);
  ASSERT_TRUE(shared.ok());
  capture_->SetShareWindow(shared.hwnd());
  ASSERT_GT(CaptureNew(), 0);
  ASSERT_TRUE(Near(Pixel(200, 150), kRed));
  auto count = [&](uint32_t rgb) {
    int n = 0;
    for (int y = 0; y < ch_; ++y) {
      for (int x = 0; x < cw_; ++x)
        n += Near(Pixel(x, y), rgb) ? 1 : 0;
    }
    return n;
  };
  {
    OtherProcessWindow other(160, 120, 120, 100, kGreen);
    ASSERT_TRUE(other.ok());
    // The very next picture blanks it.
    ASSERT_GT(Capture(), 0);
    EXPECT_EQ(count(kGreen), 0);
    EXPECT_EQ(Pixel(200, 150) & 0xF0F0F0, 0u);
    EXPECT_TRUE(Near(Pixel(60, 50), kRed));
    EXPECT_FALSE(capture_->IsPointShared(200, 150));
    EXPECT_TRUE(capture_->IsPointShared(60, 50));
    EXPECT_FALSE(capture_->IsPointShared(260, 200));
  }
  // Gone: the shared window shows whole again.
  ASSERT_GT(CaptureNew(), 0);
  EXPECT_TRUE(Near(Pixel(200, 150), kRed));
  EXPECT_TRUE(capture_->IsPointShared(200, 150));

  // A window of the shared window's process over it shows, inside the shared window only.
  TestWindow popup(160, 120, 120, 100, kBlue);
  ASSERT_TRUE(popup.ok());
  ASSERT_GT(CaptureNew(), 0);
  EXPECT_EQ(count(kBlue), 80 * 60);
  EXPECT_TRUE(Near(Pixel(200, 150), kBlue));
  EXPECT_EQ(Pixel(260, 200) & 0xF0F0F0, 0u);
  EXPECT_TRUE(capture_->IsPointShared(200, 150));
}

TEST_F(Capture2020WindowsTest, CaptureSizeScalesAndCutsThePicture) {
  TestWindow window(0, 0, 320, 256, kRed);
  ASSERT_TRUE(window.ok());
  SetSize(width_ / 2, height_ / 2);
  ASSERT_GT(CaptureNew(), 0);
  EXPECT_TRUE(Near(Pixel(80, 64), kRed));
  EXPECT_TRUE(Near(Pixel(150, 120), kRed));
  EXPECT_FALSE(Near(Pixel(170, 136), kRed));
  // Up to 7 pixels smaller: cut from the middle, not scaled (the window's edge moves by half
  // the difference).
  SetSize(width_ - 6, height_ - 4);
  ASSERT_GT(Capture(), 0);
  EXPECT_TRUE(Near(Pixel(314, 250), kRed));   // screen (317, 252)
  EXPECT_FALSE(Near(Pixel(320, 256), kRed));  // screen (323, 258)
  // An impossible size keeps the previous one and asks for no picture.
  capture_->SetCaptureSize(1, 1);
  EXPECT_EQ(Capture(), CAPTURE2020_NO_CHANGE);
  window.Fill(kBlue);
  ASSERT_GT(Capture(), 0);
  EXPECT_TRUE(Near(Pixel(314, 250), kBlue));
}

TEST_F(Capture2020WindowsTest, UninitialisedGivesMinusOneAndInitWorksAgain) {
  capture_->UninitCapture();
  EXPECT_EQ(Capture(), CAPTURE2020_ERROR);
  EXPECT_EQ(capture_->GetScreenWidth(), 0);
  EXPECT_EQ(capture_->CaptureFrame(nullptr, 10), CAPTURE2020_ERROR);
  ASSERT_TRUE(capture_->InitCapture(0));
  EXPECT_EQ(capture_->CaptureFrame(nullptr, 10), -3);  // no buffer: ask again
  EXPECT_GT(Capture(), 0);
}

}  // namespace
}  // namespace kse::capture2020_test
