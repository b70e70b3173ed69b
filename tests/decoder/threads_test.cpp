// The window's thread changes display mode and offsets and repaints while the packet
// thread runs format changes and frames. Run under the sanitizers: a paint that read a
// released picture, or one of another size than its description, shows there.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "decoder/ScreenBrowseDecode.h"
#include "decoder_test_util.h"
#include "fake_media.h"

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

// What each decoder operation calls of the host's, inside the call and so on the thread
// that made it, as the README says: InputBrowseData calls the callback (a key-frame request)
// and the window's procedure (WM_BROWSE_PICSIZE, for a window of the layer or of the thread
// itself); no other operation calls anything of the host's.
TEST(DecoderThreads, HostObjectsCalledInsideEachOperationAreTheDocumentedOnes) {
  FakeCodec codec;
  FakeConverters converters;
  converters.set_rgb_picture(MakePictureDib(40, 24, 24));
  MemoryWindow window(120, 80);
  ASSERT_TRUE(window.ok());
  RecordingCallback callback;
  auto decoder = std::make_unique<CScreenBrowseDecode>();
  const std::thread::id host = std::this_thread::get_id();

  struct Step {
    const char* name;
    std::function<void()> run;
    size_t messages;      // WM_BROWSE_PICSIZE sent to the window during the step
    size_t key_requests;  // SendToPeer calls during the step
  };
  const std::vector<Step> steps = {
      {"BeginBrowseDecode", [&] { decoder->BeginBrowseDecode(window.hwnd()); }, 0, 0},
      {"SetBrowseCallback", [&] { decoder->SetBrowseCallback(&callback); }, 0, 0},
      {"InputBrowseData, a format",
       [&] { Feed(decoder.get(), FormatPacketBytes(40, 24, 24, 5, 26)); }, 1, 0},
      {"InputBrowseData, a frame", [&] { Feed(decoder.get(), FramePacketBytes(1, {0x11})); }, 0, 0},
      {"InputBrowseData, a key frame that does not decode",
       [&] {
         codec.set_decode_result(0);
         Feed(decoder.get(), FramePacketBytes(1, {0x22}));
         codec.set_decode_result(1);
       },
       0, 1},
      {"SetShowMode", [&] { decoder->SetShowMode(SHOW_MODE_STRETCH); }, 0, 0},
      {"SetShowOffset", [&] { decoder->SetShowOffset(3, 2, TRUE); }, 0, 0},
      {"EndBrowseDecode", [&] { decoder->EndBrowseDecode(); }, 0, 0},
      {"destroy", [&] { decoder.reset(); }, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t messages = window.messages().size();
    const size_t requests = callback.calls().size();
    step.run();
    EXPECT_EQ(window.messages().size() - messages, step.messages);
    EXPECT_EQ(callback.calls().size() - requests, step.key_requests);
  }
  for (const RecordingCallback::Call& call : callback.calls())
    EXPECT_EQ(call.thread, host);
}

}  // namespace
}  // namespace kse::testing
