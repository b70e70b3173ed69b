// Support of the end-to-end encoder tests: a private Xvfb with the test's own client that
// draws override-redirect windows, a sink that keeps every packet, a notification object, a
// decoder of the packet stream on the real codec library, and picture comparisons.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KeloScreenEncode/ScreenShareEncode.h"
#include "testing/xvfb_server.h"

// Xlib stays out of this header: its macros clash with GoogleTest.
typedef struct _XDisplay Display;

namespace kse::real_test {

using XWindow = unsigned long;  // an X window id

inline HWND AsHwnd(XWindow w) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(w));
}

// The test's connection to a server. Windows are override-redirect, so they appear at once
// where asked, without a window manager. The root's cursor is blank, so the cursor that
// the capture libraries draw into their pictures shows nothing.
class TestScreen {
 public:
  explicit TestScreen(const std::string& display_name);
  ~TestScreen();
  TestScreen(const TestScreen&) = delete;
  TestScreen& operator=(const TestScreen&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  // A mapped window filled with rgb (0xRRGGBB); pid > 0 sets its _NET_WM_PID.
  XWindow AddWindow(int x, int y, int width, int height, uint32_t rgb, long pid = 0);
  // Fills a rectangle of the window (window coordinates) with rgb.
  void Fill(XWindow w, int x, int y, int width, int height, uint32_t rgb);
  // Screen content of 8 x 8 cells of changing grey and colour over the whole window, as a
  // stand-in for text and icons.
  void FillPattern(XWindow w, int width, int height, int seed);
  void Destroy(XWindow w);
  // The server's current screen, top row first, 0xRRGGBB per pixel, and its size.
  std::vector<uint32_t> ReadScreen(int* width, int* height);
  // Waits until the server has done every request so far.
  void Sync();
  // Grabs the server: until Ungrab it serves this connection alone, and every other
  // client's requests wait unanswered.
  void Grab();
  void Ungrab();

 private:
  Display* dpy_ = nullptr;
};

// One packet as the sink received it.
struct Packet {
  int kind = 0;
  std::vector<uint8_t> bytes;
};

// Keeps every packet; the encoder's threads call it.
class PacketSink : public IScreenDataTran {
 public:
  int SendScreenData(unsigned char* pData, int nLen, int nKind) override;

  std::vector<Packet> Packets();
  // Forgets the packets so far (between two shares).
  void Clear();
  size_t Count();
  size_t FrameCount();  // frame packets (kinds 1 and 4) so far
  // Waits until pred(packets) holds, at most timeout_ms. True when it did.
  bool WaitFor(const std::function<bool(const std::vector<Packet>&)>& pred, int timeout_ms);
  // Waits until at least n frame packets have arrived.
  bool WaitForFrames(size_t n, int timeout_ms);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Packet> packets_;
};

class NotifyRecorder : public IScreenShareNotify {
 public:
  void OnShareNotify(int nEvent) override;
  bool WaitFor(int event, int timeout_ms);
  std::vector<int> Events();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> events_;
};

// Runs step on a thread of its own and waits for it at most timeout_ms. A step that hangs
// cannot be taken back, so the test process then ends at once, saying what hung.
void MustReturnWithin(const char* what, const std::function<void()>& step, int timeout_ms);

// Little-endian fields of a packet.
uint32_t U32At(const std::vector<uint8_t>& b, size_t offset);
uint16_t U16At(const std::vector<uint8_t>& b, size_t offset);

// Checks of the packet order that every sink must see, over a whole recorded stream:
// the first packet is a format packet; every key frame comes right after a format packet;
// frame packets are nDataLen + 17 bytes with the kind that nKeyFrame says; the key-frame
// count rises by one at each key frame from first_key_count on and the frame index runs
// 1, 2, 3, ... from each key frame.
::testing::AssertionResult StreamIsWellFormed(const std::vector<Packet>& packets,
                                              uint32_t first_key_count);

// A viewer's decoding of the stream with the codec library: a format packet creates a
// decoder of its size, every frame packet is decoded into a picture of that size.
class StreamDecoder {
 public:
  StreamDecoder() = default;
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // True when the packet was a format packet taken into use or a frame that decoded.
  bool Feed(const Packet& packet);
  int width() const { return width_; }
  int height() const { return height_; }
  int frames_decoded() const { return decoded_; }
  // The last decoded picture: I420 of width x height, bottom row first.
  const std::vector<uint8_t>& picture() const { return picture_; }

 private:
  uint32_t decoder_ = 0;
  int width_ = 0, height_ = 0;
  int decoded_ = 0;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> picture_;
};

struct Yuv {
  int y, u, v;
};
// BT.601 studio range, as the pictures of the system are converted.
Yuv RgbToYuv(uint32_t rgb);
// The sample of picture point (x, y), y counted from the top, in an I420 picture of
// width x height stored bottom row first.
Yuv SampleI420(const std::vector<uint8_t>& picture, int width, int height, int x, int y);
::testing::AssertionResult IsNear(const Yuv& got, const Yuv& want, int tolerance);
// PSNR of the luma plane of a decoded picture (bottom row first) against the screen
// (top row first, 0xRRGGBB, screen_width wide), the picture's column 0 being screen column
// x_offset.
double LumaPsnr(const std::vector<uint8_t>& picture,
                int width,
                int height,
                const std::vector<uint32_t>& screen,
                int screen_width,
                int x_offset);

// A point of the screen and the colour drawn there.
struct Probe {
  int x, y;
  uint32_t rgb;
};
// Draws the test scene on a width x height screen whose root is black: windows of 32 x 32
// in the four corners (red top left, blue top right, green bottom left, white bottom
// right), so that a flipped, shifted or sheared picture shows, and a patterned window in
// the middle half. Returns the corner colours and a point of black root between them.
std::vector<Probe> DrawScene(TestScreen* screen, int width, int height, int seed);

// A private settings folder: APPDATA points at a temporary directory whose MavuActiveData
// holds client.ini; the "executable" lies in a folder without Client.ini.
class SettingsFolder {
 public:
  SettingsFolder();
  ~SettingsFolder();
  // Writes section VideoRecord with these lines ("key=value").
  void Write(const std::vector<std::string>& lines);

 private:
  std::string dir_;
};

}  // namespace kse::real_test
