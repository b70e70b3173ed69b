// The window's thread changes display mode and offsets and repaints while the packet
// thread runs format changes and frames. Run under the sanitizers: a paint that read a
// released picture, or one of another size than its description, shows there.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "decoder/ScreenBrowseDecode.h"
#include "tests/decoder/decoder_test_util.h"
#include "tests/decoder/fake_media.h"

namespace kse::testing {
namespace {

// A host thread changes display mode and offsets without pause while this thread feeds 200
// format changes (40 x 24 x 24 and 96 x 48 x 32 by turns), each followed by three frames.
void RaceDisplayOperationsWithPackets(CScreenBrowseDecode* decoder) {
  std::atomic<bool> done{false};
  std::thread host([&] {
    int i = 0;
    while (!done.load()) {
      decoder->SetShowMode(static_cast<unsigned char>(i % 3));
      decoder->SetShowOffset(i % 8, i % 5, TRUE);
      ++i;
    }
  });
  const auto small = FormatPacketBytes(40, 24, 24, 5, 26);
  const auto large = FormatPacketBytes(96, 48, 32, 5, 26);
  const auto frame = FramePacketBytes(1, {0x11, 0x22});
  for (int round = 0; round < 200; ++round) {
    Feed(decoder, round % 2 ? small : large);
    for (int f = 0; f < 3; ++f)
      Feed(decoder, frame);
  }
  done = true;
  host.join();
}

TEST(DecoderThreads, DisplayOperationsRaceFormatChangesAndFrames) {
  SetDirectDrawUnavailable(true);
  if (IsSkipped()) return;
  FakeCodec codec;
  FakeConverters converters;
  // The fake converter copies as much of this picture as its output holds: the largest
  // format of the run is 96 x 48 at 32 bits.
  converters.set_rgb_picture(MakePictureDib(96, 48, 32));
  MemoryWindow window(120, 80);
  ASSERT_TRUE(window.ok());
  CScreenBrowseDecode decoder;
  decoder.BeginBrowseDecode(window.hwnd());

  RaceDisplayOperationsWithPackets(&decoder);
  EXPECT_EQ(codec.decodes(), 600);
  EXPECT_EQ(converters.creates(), 200);
  EXPECT_EQ(converters.releases(), 199);

  // The object is intact: a last format and frame show in stretch mode over everything.
  const auto frame = FramePacketBytes(1, {0x11, 0x22});
  decoder.SetShowMode(SHOW_MODE_STRETCH);
  Feed(&decoder, FormatPacketBytes(96, 48, 32, 6, 26));
  Feed(&decoder, frame);
  EXPECT_TRUE(NearColour(window.Pixel(0, 0), kCornerTopLeft));
  EXPECT_TRUE(NearColour(window.Pixel(119, 79), kCornerBottomRight));
  SetDirectDrawUnavailable(false);
}

// The same race on the DirectDraw path: mode changes set the blank flag and blank the window
// through GDI while the packet thread rebuilds surfaces, copies into them and blits.
TEST(DecoderThreads, DisplayOperationsRaceDirectDrawPresents) {
  if (!DirectDrawCanPresent()) GTEST_SKIP() << "DirectDraw refuses I420 surfaces here";
  FakeCodec codec;
  FakeConverters converters;
  codec.set_decoded_picture(MakePictureI420(96, 48));
  MemoryWindow window(120, 80);
  ASSERT_TRUE(window.ok());
  CScreenBrowseDecode decoder;
  decoder.BeginBrowseDecode(window.hwnd());

  RaceDisplayOperationsWithPackets(&decoder);
  EXPECT_EQ(codec.decodes(), 600);
  EXPECT_EQ(converters.creates(), 0);

  // The object is intact: after a last format, the second frame shows stretched over
  // everything (the first may be the blank of the last mode change).
  const auto frame = FramePacketBytes(1, {0x11, 0x22});
  decoder.SetShowMode(SHOW_MODE_STRETCH);
  Feed(&decoder, FormatPacketBytes(96, 48, 32, 6, 26));
  Feed(&decoder, frame);
  Feed(&decoder, frame);
  const std::vector<uint32_t> upright = UprightRgb(MakePictureI420(96, 48), 96, 48);
  EXPECT_TRUE(NearColour(window.Pixel(0, 0), upright.front()));
  EXPECT_TRUE(NearColour(window.Pixel(119, 79), upright.back()));
}

}  // namespace
}  // namespace kse::testing
