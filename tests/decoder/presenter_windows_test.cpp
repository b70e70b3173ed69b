// The presenters on the system's DirectDraw 7 and GDI (Windows). Where DirectDraw refuses the
// presenter's I420 surface (Wine offers YUY2, UYVY and YV12 only) the set-up stops at that
// step with its error line, and the same format change paints through GDI, for the life of
// the object. Where DirectDraw takes I420 the picture is blitted instead.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decoder/ScreenBrowseDecode.h"
#include "decoder_test_util.h"
#include "fake_media.h"
#include "testing/log_capture.h"

namespace kse::testing {
namespace {

constexpr int kW = 64;
constexpr int kH = 32;
constexpr char kSurfaceLine[] =
    "<DDraw error ! m_lpdd->CreateSurface CreateRGBSurface return : 0x80070057>";

// Lines of the decoder that mention DirectDraw.
std::vector<std::string> DirectDrawLines(LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    if (line.find("DDraw") != std::string::npos)
      out.push_back(line);
  }
  return out;
}

// Every pixel of the window is the upright picture, within the conversion's rounding.
void ExpectShows(const MemoryWindow& window, const std::vector<uint32_t>& picture) {
  const std::vector<uint32_t> pixels = window.Pixels();
  ASSERT_EQ(pixels.size(), picture.size());
  int wrong = 0;
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (!NearColour(pixels[i], picture[i], 2) && wrong++ < 5) {
      ADD_FAILURE() << "at (" << i % window.width() << ", " << i / window.width()
                    << "): " << std::hex << pixels[i] << " for " << picture[i];
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The real converter (Pixmorph) behind the GDI path; the codec hands out a known picture.
class PresenterWindowsTest : public ::testing::Test {
 protected:
  void Start(CScreenBrowseDecode* decoder, const MemoryWindow& window, int w, int h) {
    codec_.set_decoded_picture(MakePictureI420(w, h));
    decoder->BeginBrowseDecode(window.hwnd());
    decoder->SetShowMode(SHOW_MODE_ACTUAL);
    Feed(decoder, FormatPacketBytes(static_cast<uint16_t>(w), static_cast<uint16_t>(h), 32, 5, 26));
  }
  void Frame(CScreenBrowseDecode* decoder) { Feed(decoder, FramePacketBytes(1, {0x01})); }

  LogCapture log_;
  FakeCodec codec_;
};

TEST_F(PresenterWindowsTest, RefusedI420SurfaceLogsItsStepAndTheFormatPaintsThroughGdi) {
  if (DirectDrawCanPresent())
    GTEST_SKIP() << "DirectDraw takes I420 surfaces here";
  MemoryWindow window(kW, kH, 20, 20);
  ASSERT_TRUE(window.ok());
  window.Fill(kGray);
  auto decoder = std::make_unique<CScreenBrowseDecode>();
  Start(decoder.get(), window, kW, kH);

  // The one line of the failed step, at error level, and the window told the size.
  const std::vector<std::string> lines = DirectDrawLines(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR [ScreenBrowseDecode.cpp:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(kSurfaceLine), std::string::npos) << lines[0];
  ASSERT_EQ(window.messages().size(), 1u);
  EXPECT_EQ(window.messages()[0].msg, static_cast<UINT>(WM_BROWSE_PICSIZE));
  EXPECT_EQ(window.messages()[0].wparam, static_cast<WPARAM>(kW));
  EXPECT_EQ(window.messages()[0].lparam, static_cast<LPARAM>(kH));

  // The first frame of that same format is painted through GDI.
  Frame(decoder.get());
  ExpectShows(window, UprightRgb(MakePictureI420(kW, kH), kW, kH));

  // A later format of the same object goes to GDI at once: no second DirectDraw attempt.
  log_.Clear();
  Start(decoder.get(), window, kW / 2, kH / 2);
  Frame(decoder.get());
  EXPECT_TRUE(DirectDrawLines(log_).empty());
  const std::vector<uint32_t> small = UprightRgb(MakePictureI420(kW / 2, kH / 2), kW / 2, kH / 2);
  // Actual size, centred in the larger window.
  EXPECT_TRUE(NearColour(window.Pixel(kW / 4, kH / 4), small.front(), 2));
  EXPECT_TRUE(NearColour(window.Pixel(kW / 4 + kW / 2 - 1, kH / 4 + kH / 2 - 1), small.back(), 2));

  // A new object tries DirectDraw once more.
  decoder = std::make_unique<CScreenBrowseDecode>();
  log_.Clear();
  Start(decoder.get(), window, kW, kH);
  EXPECT_EQ(DirectDrawLines(log_).size(), 1u);
}

TEST_F(PresenterWindowsTest, DirectDrawBlitsWhereTheSystemTakesI420) {
  if (!DirectDrawCanPresent())
    GTEST_SKIP() << "DirectDraw refuses I420 surfaces here";
  MemoryWindow window(kW, kH, 20, 20);
  ASSERT_TRUE(window.ok());
  CScreenBrowseDecode decoder;
  Start(&decoder, window, kW, kH);
  EXPECT_TRUE(DirectDrawLines(log_).empty());
  Frame(&decoder);
  const std::vector<uint32_t> upright = UprightRgb(MakePictureI420(kW, kH), kW, kH);
  // The hardware's colour conversion may round otherwise than libyuv.
  EXPECT_TRUE(NearColour(window.Pixel(0, 0), upright.front(), 12));
  EXPECT_TRUE(NearColour(window.Pixel(kW - 1, kH - 1), upright.back(), 12));
}

}  // namespace
}  // namespace kse::testing
