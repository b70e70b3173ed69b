// A real round trip: pictures encoded by the codec library, fed as packets to the decoder,
// shown in an X11 window of a private Xvfb (as a host binds its own window) and read back.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "common/packets.h"
#include "decoder/ScreenBrowseDecode.h"
#include "decoder_test_util.h"
#include "platform/codec.h"
#include "testing/xvfb_server.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kse::testing {
namespace {

constexpr int kW = 320;
constexpr int kH = 240;

// Luma of the four quadrants as seen on screen; chroma neutral, so the screen shows grey.
constexpr uint8_t kTopLeft = 50, kTopRight = 100, kBottomLeft = 150, kBottomRight = 200;

// I420 stored bottom row first: buffer row 0 is the bottom row of the picture.
std::vector<uint8_t> QuadrantPicture() {
  std::vector<uint8_t> i420(kW * kH * 3 / 2, 128);
  for (int row = 0; row < kH; ++row) {
    const bool top = row >= kH / 2;  // the upper half of the screen is the later buffer rows
    for (int x = 0; x < kW; ++x) {
      const bool left = x < kW / 2;
      i420[row * kW + x] = top ? (left ? kTopLeft : kTopRight) : (left ? kBottomLeft : kBottomRight);
    }
  }
  return i420;
}

// Studio-range luma as full-range grey, the conversion a BT.601 decoder applies.
int GreyOf(int y) { return static_cast<int>((y - 16) * 255.0 / 219.0 + 0.5); }

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    server_.ExportDisplay();
    display_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(display_, nullptr);
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 10, 20, kW, kH, 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  uint32_t ScreenPixel(int x, int y) {
    XSync(display_, False);
    XImage* image = XGetImage(display_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xFFFFFFFF;
    const uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
  }

  XvfbServer server_{640, 480};
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST_F(RoundTripTest, EncodedFramesAppearUprightInAnX11Window) {
  BITMAPINFOHEADER bih;
  ASSERT_TRUE(MakeI420Description(kW, kH, &bih));
  const EncodeParam param = {1, 10, 10, 98, 20, 900000, 7};
  uint32_t encoder = platform::CodecCreateEncoder(VIDEO_CODE_HD, &bih, &param, 0);
  ASSERT_NE(encoder, 0u);
  std::vector<uint8_t> picture = QuadrantPicture();
  std::vector<uint8_t> out(CODEC_MAX_OUTPUT_BYTES);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 3; ++i) {
    EncodeFrameParam p = {};
    p.pIn = picture.data();
    p.nInLen = static_cast<int32_t>(picture.size());
    p.pOut = out.data();
    p.byKeyFrame = 1;
    ASSERT_NE(platform::CodecEncodeFrame(encoder, &p), 0);
    frames.push_back(FramePacketBytes(p.byKeyFrame, std::vector<uint8_t>(out.data(), out.data() + p.nOutLen)));
  }
  platform::CodecDestroyEncoder(&encoder);

  RecordingCallback callback;
  CScreenBrowseDecode decoder;
  ASSERT_EQ(decoder.BeginBrowseDecode(reinterpret_cast<HWND>(static_cast<uintptr_t>(window_))), 1);
  decoder.SetBrowseCallback(&callback);
  Feed(&decoder, FormatPacketBytes(kW, kH, 24, 10, 20));
  for (const auto& f : frames) Feed(&decoder, f);
  EXPECT_TRUE(callback.calls().empty());

  struct Probe {
    int x, y;
    uint8_t luma;
  } probes[] = {{kW / 4, kH / 4, kTopLeft},
                {3 * kW / 4, kH / 4, kTopRight},
                {kW / 4, 3 * kH / 4, kBottomLeft},
                {3 * kW / 4, 3 * kH / 4, kBottomRight}};
  for (const Probe& p : probes) {
    SCOPED_TRACE(::testing::Message() << "at (" << p.x << ", " << p.y << ")");
    const uint32_t pixel = ScreenPixel(p.x, p.y);
    const int expected = GreyOf(p.luma);
    for (int shift : {0, 8, 16}) EXPECT_NEAR(static_cast<int>((pixel >> shift) & 0xFF), expected, 12);
  }
}

}  // namespace
}  // namespace kse::testing
