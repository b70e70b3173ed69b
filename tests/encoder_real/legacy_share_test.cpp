// The encoder on the legacy capture path (a version 6.1 system with the new path switched
// off) with the real capture manager, converter and codec against a private Xvfb: the
// packet sequence at the sink and the pictures it decodes to.
#include <ostream>
#include <string>
#include <vector>

#include "share_fixture.h"

namespace kse::real_test {
namespace {

// Draws known content on a private X screen, shares it, and decodes the packets that the sink
// stored to compare them with the screen as read back from the server. The desktop test runs once
// per DesktopCase and changes the content halfway, with one decoder following the stream across
// the change. The process test instead checks which windows stay visible and whether the window
// queries agree. In both, the legacy path is forced before Start, and screen_ is used only after
// it.
constexpr double kMinPsnr = 40.0;

// The expected sizes are written out, not computed, so the encoder's cut is checked against fixed
// numbers.
struct DesktopCase {
  int screen_width, screen_height;
  int coded_width, coded_height;  // the width cut to a multiple of 8
  int first_column;               // screen column of the picture's column 0
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DesktopCase.
void PrintTo(const DesktopCase& c, std::ostream* os) {
  *os << c.screen_width << "x" << c.screen_height;
}

class LegacyDesktopTest : public ShareTest, public ::testing::WithParamInterface<DesktopCase> {};

// Counts the key frames among the packets.
size_t KeyFrames(const std::vector<Packet>& packets) {
  size_t n = 0;
  for (const Packet& p : packets)
    n += p.kind == SCREEN_DATA_KEYFRAME;
  return n;
}

// The luma comparison covers the whole picture, the probes add colour at single points. A failed
// ASSERT leaves only this function; the caller carries on.
void ExpectPictureShowsScreen(const StreamDecoder& decoder,
                              const DesktopCase& c,
                              const std::vector<uint32_t>& screen,
                              const std::vector<Probe>& probes) {
  // The size comes first because the comparisons below index the picture with the expected one.
  ASSERT_EQ(decoder.width(), c.coded_width);
  ASSERT_EQ(decoder.height(), c.coded_height);
  // The reference keeps the full screen width as its row length. For 1366, picture columns 0 to
  // 1359 are compared with screen columns 3 to 1362.
  EXPECT_GE(LumaPsnr(decoder.picture(), c.coded_width, c.coded_height, screen, c.screen_width,
                     c.first_column),
            kMinPsnr);
  for (const Probe& p : probes) {
    SCOPED_TRACE("probe " + std::to_string(p.x) + "," + std::to_string(p.y));
    // Probes are in screen coordinates: with first_column 3, a probe at x = 103 is sampled at
    // picture column 100.
    EXPECT_TRUE(IsNear(
        SampleI420(decoder.picture(), c.coded_width, c.coded_height, p.x - c.first_column, p.y),
        RgbToYuv(p.rgb), kColourTolerance));
  }
}

TEST_P(LegacyDesktopTest, SinkGetsFormatThenKeyFrameThenFramesThatDecodeToTheScreen) {
  const DesktopCase c = GetParam();
  ForceLegacyPath();
  ASSERT_NO_FATAL_FAILURE(Start(c.screen_width, c.screen_height));
  std::vector<Probe> probes = DrawScene(screen_.get(), c.screen_width, c.screen_height, 1);
  int w = 0, h = 0;
  // The reference is what the server really shows, read before the share starts.
  const std::vector<uint32_t> screen1 = screen_->ReadScreen(&w, &h);
  ASSERT_EQ(w, c.screen_width);

  ASSERT_EQ(encoder_->StartEncode(3, 37, kFps, 0, nullptr), 1);
  EXPECT_EQ(sink_.Count(), 0u) << "a share starts paused";
  encoder_->EnableEncode(true);
  ASSERT_TRUE(sink_.WaitForFrames(4, kWaitMs));
  // Packets below this index were sent before the second window existed, so they can only show the
  // first content.
  const size_t before_redraw = sink_.Count();

  // New content, then a new codec: the next frame is a key frame again.
  const XWindow second = screen_->AddWindow(c.screen_width / 4, c.screen_height / 4,
                                            c.screen_width / 2, c.screen_height / 2, 0);
  // It covers the middle of the screen, for 640 x 480 the 320 x 240 area at 160,120. The first
  // scene's probes are checked again afterwards, so they must lie outside it.
  screen_->FillPattern(second, c.screen_width / 2, c.screen_height / 2, 2);
  const std::vector<uint32_t> screen2 = screen_->ReadScreen(&w, &h);
  // Comes after the redraw and its read-back, so the new key frame already has the second content.
  ASSERT_TRUE(encoder_->ResetEncoder());
  ASSERT_TRUE(sink_.WaitFor(
      [](const std::vector<Packet>& p) {
        // Two key frames imply at least two packets, so back() and size() - 2 are valid. Ending on
        // two plain frames means that both follow the second key frame.
        return KeyFrames(p) >= 2 && p.back().kind == SCREEN_DATA_FRAME &&
               p[p.size() - 2].kind == SCREEN_DATA_FRAME;
      },
      kWaitMs));
  encoder_->EndEncode();
  const std::vector<Packet> packets = sink_.Packets();

  // The first format packet, byte for byte: type 1, width, height, 24 bits, reserved 0,
  // 15 frames per second, Q 37.
  ASSERT_GE(packets.size(), 6u);
  // Sizes are sent low byte first: 1360 is 0x0550 and goes out as 0x50, 0x05.
  const std::vector<uint8_t> format = {1,
                                       static_cast<uint8_t>(c.coded_width & 0xFF),
                                       static_cast<uint8_t>(c.coded_width >> 8),
                                       static_cast<uint8_t>(c.coded_height & 0xFF),
                                       static_cast<uint8_t>(c.coded_height >> 8),
                                       24,
                                       0,
                                       kFps,
                                       0,
                                       37,
                                       0,
                                       0,
                                       0};
  EXPECT_EQ(packets[0].kind, SCREEN_DATA_FORMAT);
  EXPECT_EQ(packets[0].bytes, format);
  EXPECT_EQ(packets[1].kind, SCREEN_DATA_KEYFRAME);
  EXPECT_EQ(U32At(packets[1].bytes, 1), 1u) << "nKeyFrameCount";
  // The key frame takes an index itself, so the plain frames after it go on with 2 and 3.
  EXPECT_EQ(U32At(packets[1].bytes, 5), 1u) << "nFrameIndex";
  EXPECT_EQ(packets[2].kind, SCREEN_DATA_FRAME);
  EXPECT_EQ(U32At(packets[2].bytes, 5), 2u);
  EXPECT_EQ(U32At(packets[3].bytes, 5), 3u);
  EXPECT_TRUE(StreamIsWellFormed(packets, 1));
  for (const Packet& p : packets) {
    // The reset may announce the format again; the screen size has not changed, so the bytes must
    // not either.
    if (p.kind == SCREEN_DATA_FORMAT) {
      EXPECT_EQ(p.bytes, format) << "every format is the same";
    }
  }

  // Every packet decodes; the pictures show the screen as it was when they were taken.
  StreamDecoder decoder;
  // Stops at the last packet before the redraw, so that the decoder holds the first content when
  // it is compared.
  for (size_t i = 0; i < before_redraw; ++i)
    EXPECT_TRUE(decoder.Feed(packets[i])) << i;
  {
    SCOPED_TRACE("first content");
    ExpectPictureShowsScreen(decoder, c, screen1, probes);
  }
  // Goes on with the same decoder, as a host's viewer would have to, up to the last packet of the
  // share.
  for (size_t i = before_redraw; i < packets.size(); ++i)
    EXPECT_TRUE(decoder.Feed(packets[i])) << i;
  {
    SCOPED_TRACE("second content");
    ExpectPictureShowsScreen(decoder, c, screen2, probes);
  }
  // The log line that the new path's capture thread writes on entry.
  EXPECT_FALSE(HasLine("进入新的捕获屏幕线程")) << "the new path stays off";
}

INSTANTIATE_TEST_SUITE_P(Sizes,
                         LegacyDesktopTest,
                         ::testing::Values(DesktopCase{640, 480, 640, 480, 0},
                                           // 1366 leaves 6: three columns go on each side.
                                           DesktopCase{1366, 768, 1360, 768, 3}),
                         [](const ::testing::TestParamInfo<DesktopCase>& info) {
                           return std::to_string(info.param.screen_width) + "x" +
                                  std::to_string(info.param.screen_height);
                         });

class LegacyProcessShareTest : public ShareTest {};

TEST_F(LegacyProcessShareTest, OnlyTheSharedProcessWindowsShowAndTheQueriesAgree) {
  constexpr long kSharedPid = 4242, kOtherPid = 5151;
  ForceLegacyPath();
  ASSERT_NO_FATAL_FAILURE(Start(640, 480, "-wr"));  // a white root, so black shows masking
  const XWindow shared = screen_->AddWindow(40, 40, 200, 150, 0xFF0000, kSharedPid);
  // Never passed to AddShareProcess: it has to show through its process id alone.
  const XWindow shared2 = screen_->AddWindow(40, 300, 120, 120, 0x00FF00, kSharedPid);
  const XWindow other = screen_->AddWindow(360, 200, 200, 150, 0x0000FF, kOtherPid);
  // A window whose process is unknown must count as not shared.
  const XWindow no_pid = screen_->AddWindow(400, 40, 80, 80, 0xFFFF00);

  ASSERT_EQ(encoder_->StartEncode(1, 37, kFps, 0, nullptr), 1);
  encoder_->AddShareProcess(kSharedPid, AsHwnd(shared));
  encoder_->EnableEncode(true);
  ASSERT_TRUE(sink_.WaitForFrames(3, kWaitMs));

  // Each point is the centre of its window, for the first 40 + 200 / 2 = 140 and 40 + 150 / 2 =
  // 115. No windows overlap, and the root point lies outside them all.
  ASSERT_NO_FATAL_FAILURE(
      ExpectSharedPoints(640, 480,
                         {
                             {"shared window", 140, 115, true, 0xFF0000},
                             {"second window of the shared process", 100, 360, true, 0x00FF00},
                             {"window of another process", 460, 275, false, 0x0000FF},
                             {"window without a pid", 440, 80, false, 0xFFFF00},
                             {"root", 600, 20, false, 0xFFFFFF},
                         }));
  // Asked while the share runs, since its end empties the list.
  EXPECT_EQ(encoder_->IsWindowShared(AsHwnd(shared)), 1);
  EXPECT_EQ(encoder_->IsWindowShared(AsHwnd(shared2)), 1);
  EXPECT_EQ(encoder_->IsWindowShared(AsHwnd(other)), 0);
  EXPECT_EQ(encoder_->IsWindowShared(AsHwnd(no_pid)), 0);
  encoder_->EndEncode();
  EXPECT_TRUE(StreamIsWellFormed(sink_.Packets(), 1));
}

}  // namespace
}  // namespace kse::real_test
