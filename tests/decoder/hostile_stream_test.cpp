// A viewer takes its packets from the network: formats it could never decode, frames that
// never decode, a format before the window, offsets far out of range. None of them may cost
// the DirectDraw path, show memory that was never decoded or break the placement.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "decoder/ScreenBrowseDecode.h"
#include "decoder_peer.h"
#include "decoder_test_util.h"
#include "fake_media.h"
#include "testing/log_capture.h"
#include "win32/testing_window.h"

namespace kse::testing {
namespace {

constexpr int kW = 64, kH = 32;

class HostileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32Test_ResetDirectDraw();
    ASSERT_TRUE(window_.ok());
    window_.Fill(kGray);
    codec_.set_decoded_picture(picture_);
  }
  void TearDown() override { Win32Test_ResetDirectDraw(); }

  void Format(CScreenBrowseDecode* decoder, int w = kW, int h = kH, uint16_t fps = 5) {
    Feed(decoder, FormatPacketBytes(static_cast<uint16_t>(w), static_cast<uint16_t>(h), 32, fps,
                                    26));
  }
  void Frame(CScreenBrowseDecode* decoder, uint32_t key = 1) {
    Feed(decoder, FramePacketBytes(key, {0x01}));
  }
  bool Shows(const std::vector<uint8_t>& picture) {
    return window_.Pixels() == UprightRgb(picture, kW, kH);
  }

  LogCapture log_;
  FakeCodec codec_;
  FakeConverters converters_;
  MemoryWindow window_{kW, kH, 10, 20};
  const std::vector<uint8_t> picture_ = MakePictureI420(kW, kH);
};

TEST_F(HostileStreamTest, FormatsTheCodecCannotDecodeAreDroppedBeforeAnySetUp) {
  CScreenBrowseDecode decoder;
  ScreenBrowseDecodePeer peer(decoder);
  decoder.BeginBrowseDecode(window_.hwnd());
  Format(&decoder);
  Frame(&decoder);
  ASSERT_TRUE(Shows(picture_));
  IDirectDrawSurface7* const surface = peer.draw_surface();
  ASSERT_NE(surface, nullptr);

  struct Case {
    int w, h;
  } cases[] = {{20000, 2}, {4098, 2}, {4096, 2306}, {65, 32}, {64, 33}, {0, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Format(&decoder, c.w, c.h);
    EXPECT_TRUE(peer.use_ddraw());
    EXPECT_EQ(peer.draw_surface(), surface) << "the stream in use stays as it is";
    EXPECT_EQ(codec_.creates(), 1);
    EXPECT_EQ(window_.messages().size(), 1u);
  }
  // The stream goes on, and a later format still sets DirectDraw up.
  Frame(&decoder);
  EXPECT_TRUE(Shows(picture_));
  Format(&decoder, kW, kH, 6);
  EXPECT_TRUE(peer.use_ddraw());
  EXPECT_NE(peer.draw_surface(), nullptr);
  EXPECT_EQ(converters_.creates(), 0);
}

TEST_F(HostileStreamTest, DirectDrawShowsNothingBeforeTheFirstDecodedPicture) {
  CScreenBrowseDecode decoder;
  decoder.BeginBrowseDecode(window_.hwnd());
  Format(&decoder);
  ASSERT_TRUE(ScreenBrowseDecodePeer(decoder).use_ddraw());
  // The key frame was lost: every frame after it fails to decode and is no key frame.
  codec_.set_decode_result(0);
  Frame(&decoder, 0);
  Frame(&decoder, 0);
  EXPECT_EQ(window_.Pixel(0, 0), kGray);
  EXPECT_EQ(window_.Pixel(kW - 1, kH - 1), kGray);

  codec_.set_decode_result(1);
  Frame(&decoder);
  EXPECT_TRUE(Shows(picture_));
  // From then on a failed frame repaints the last picture.
  codec_.set_decode_result(0);
  window_.Fill(kGray);
  Frame(&decoder, 0);
  EXPECT_TRUE(Shows(picture_));

  // A new format has no picture again until its first decode.
  Format(&decoder, kW, kH, 7);
  window_.Fill(kGray);
  Frame(&decoder, 0);
  EXPECT_EQ(window_.Pixel(kW / 2, kH / 2), kGray);
}

TEST_F(HostileStreamTest, FormatBeforeTheWindowWaitsForItAndKeepsDirectDraw) {
  CScreenBrowseDecode decoder;
  ScreenBrowseDecodePeer peer(decoder);
  Format(&decoder);
  Frame(&decoder);  // nothing to paint into yet
  EXPECT_TRUE(peer.use_ddraw());
  EXPECT_EQ(peer.dd(), nullptr) << "set up only once a window is bound";
  EXPECT_EQ(window_.Pixel(0, 0), kGray);

  decoder.BeginBrowseDecode(window_.hwnd());
  Frame(&decoder);
  EXPECT_TRUE(peer.use_ddraw());
  EXPECT_NE(peer.draw_surface(), nullptr);
  EXPECT_EQ(converters_.creates(), 0);
  EXPECT_TRUE(Shows(picture_));
  // The window learns the size of the stream it shows, once.
  const std::vector<MemoryWindow::Message> messages = window_.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].wparam, static_cast<WPARAM>(kW));
  EXPECT_EQ(messages[0].lparam, static_cast<LPARAM>(kH));
  Frame(&decoder);
  EXPECT_EQ(window_.messages().size(), 1u);
}

TEST_F(HostileStreamTest, OffsetsFarOutOfRangeShowTheNearestEdge) {
  for (bool gdi : {false, true}) {
    SCOPED_TRACE(gdi ? "GDI" : "DirectDraw");
    SetDirectDrawUnavailable(gdi);
    CScreenBrowseDecode decoder;
    decoder.BeginBrowseDecode(window_.hwnd());
    decoder.SetShowMode(SHOW_MODE_ACTUAL);
    Format(&decoder);
    Frame(&decoder);
    ASSERT_EQ(ScreenBrowseDecodePeer(decoder).use_ddraw(), !gdi);
    Frame(&decoder);
    const std::vector<uint32_t> whole = window_.Pixels();
    // Below 0: the picture from its first column and row.
    decoder.SetShowOffset(INT_MIN, INT_MIN, TRUE);
    window_.Fill(kGray);
    Frame(&decoder);
    EXPECT_EQ(window_.Pixels(), whole);
    // Beyond the picture: nothing of it is left to show.
    decoder.SetShowOffset(INT_MAX, INT_MAX, TRUE);
    window_.Fill(kGray);
    Frame(&decoder);
    EXPECT_NE(window_.Pixel(0, 0), whole[0]);
    EXPECT_NE(window_.Pixel(kW - 1, kH - 1), whole.back());
    SetDirectDrawUnavailable(false);
  }
}

}  // namespace
}  // namespace kse::testing
