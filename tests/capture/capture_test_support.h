// Helpers of the capture manager tests: a private Xvfb with a test connection that draws
// windows, and a handler that records what the manager delivers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KeloScreenCapture.h"
#include "testing/xvfb_server.h"

// Xlib stays out of this header: its macros clash with GoogleTest.
typedef struct _XDisplay Display;

namespace kse::capture_test {

using Window = unsigned long;  // an X window id
constexpr long kNoPid = -1;

// A connection of the test to the fixture's server. Windows are override-redirect, so
// they appear at once where they are asked to, without a window manager.
class TestScreen {
 public:
  explicit TestScreen(const std::string& display_name);
  ~TestScreen();
  TestScreen(const TestScreen&) = delete;
  TestScreen& operator=(const TestScreen&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  Display* dpy() const { return dpy_; }
  Window root() const;

  // A mapped window filled with rgb (0xRRGGBB), above every window made before it.
  // pid kNoPid leaves _NET_WM_PID unset. parent 0 makes a top-level window.
  Window AddWindow(int x, int y, int width, int height, uint32_t rgb, long pid,
                   Window parent = 0);
  void SetPid(Window w, long pid);
  // Marks w as a client window, as a window manager does.
  void SetWmState(Window w);
  // Gives w a solid cursor of width x height pixels in rgb with its hotspot at 0, 0.
  void SetSolidCursor(Window w, int width, int height, uint32_t rgb);
  void WarpPointer(int x, int y);

 private:
  Display* dpy_ = nullptr;
};

// The fields of a ScreenCaptureFormat, unpacked (gtest binds references to what it
// compares, which a packed record cannot give).
struct FormatFields {
  uint32_t dwReserved = 0;
  int wWidth = 0;
  int wHeight = 0;
  int wBitCount = 0;
  int wReserved = 0;
};

struct Delivery {
  bool is_format = false;
  FormatFields format;
  int size = 0;
  std::vector<uint8_t> picture;  // a copy of the picture, size bytes of the last format
};

class Recorder : public IScreenCaptureHandler {
 public:
  void OnCaptureFormat(ScreenCaptureFormat* pFormat, int nSize) override;
  void OnCaptureFrame(unsigned char* pData) override;

  std::vector<Delivery> TakeAll();
  // The picture of the last frame delivery (empty when none).
  const Delivery* LastFrame() const;
  size_t count() const { return deliveries_.size(); }

 private:
  int size_ = 0;
  std::vector<Delivery> deliveries_;
};

// Pixel (x, y) in screen coordinates of a bottom-up DIB of width x height pixels at
// bit_count bits with DWORD-aligned rows, as 0xRRGGBB.
uint32_t PixelAt(const std::vector<uint8_t>& picture, int width, int height, int bit_count,
                 int x, int y);

// Row pitch of a DWORD-aligned DIB row.
inline int DibPitch(int width, int bit_count) { return ((width * bit_count + 31) / 32) * 4; }

// Each test gets its own server, a test connection to it with DISPLAY set to it, and the
// process's manager, destroyed again at the end.
class CaptureFixture : public ::testing::Test {
 protected:
  void StartServer(int width, int height, const std::string& extra_args = "") {
    server_ = std::make_unique<kse::testing::XvfbServer>(width, height, extra_args);
    ASSERT_TRUE(server_->ok());
    server_->ExportDisplay();
    screen_ = std::make_unique<TestScreen>(server_->display());
    ASSERT_TRUE(screen_->ok());
    mgr_ = CreateScreenCaptureMgr();
    ASSERT_NE(mgr_, nullptr);
  }
  // Initialize and StartCapture; drops the format delivery that StartCapture makes.
  void StartCapture(int bit_count = 24) {
    ASSERT_EQ(mgr_->Initialize(&recorder_, bit_count), 1);
    ASSERT_EQ(mgr_->StartCapture(), 1);
    recorder_.TakeAll();
  }
  // One CaptureScreen; the picture it delivered (fails the test when none came).
  std::vector<uint8_t> Capture() {
    recorder_.TakeAll();
    mgr_->CaptureScreen();
    const Delivery* frame = recorder_.LastFrame();
    EXPECT_NE(frame, nullptr);
    return frame ? frame->picture : std::vector<uint8_t>();
  }
  void TearDown() override {
    // A server left stopped by a failed assertion would hold the test client's close.
    if (server_) server_->Continue();
    DestroyScreenCaptureMgr();
    screen_.reset();
    server_.reset();
  }

  std::unique_ptr<kse::testing::XvfbServer> server_;
  std::unique_ptr<TestScreen> screen_;
  IScreenCaptureMgr* mgr_ = nullptr;
  Recorder recorder_;
};

// Resizes the server's screen with xrandr (its one output off, so that the screen may
// shrink below the output's mode); true when xrandr exited with 0.
bool SetScreenSize(const std::string& display_name, int width, int height);

}  // namespace kse::capture_test
