// The encoder on the new capture path (the default on a version 6.2 system) with the real
// capture object and codec against a private Xvfb: nothing is sent while the screen stays
// still, drawing reaches the sink, a screen-size change announces the new size, and a
// shared window that goes away is reported.
#include <stdlib.h>

#include <string>
#include <vector>

#include "share_fixture.h"

namespace kse::real_test {
namespace {

constexpr double kMinPsnr = 40.0;

class NewPathTest : public ShareTest {
 protected:
  // Starts a share on the new path and lets it run.
  void StartShare(int share_mode) {
    ASSERT_EQ(encoder_->StartEncode(share_mode, 37, kFps, 0, nullptr), 1);
    encoder_->UpdateDesktopFormat(0, 0);
    encoder_->EnableEncode(true);
  }
};

std::vector<uint8_t> FormatBytes(int width, int height) {
  return {1,
          static_cast<uint8_t>(width & 0xFF),
          static_cast<uint8_t>(width >> 8),
          static_cast<uint8_t>(height & 0xFF),
          static_cast<uint8_t>(height >> 8),
          24,
          0,
          kFps,
          0,
          37,
          0,
          0,
          0};
}

TEST_F(NewPathTest, StillScreenSendsNothingAndDrawingArrivesAsDrawn) {
  ASSERT_NO_FATAL_FAILURE(Start(640, 480));
  const std::vector<Probe> probes = DrawScene(screen_.get(), 640, 480, 1);
  StartShare(3);
  ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));
  EXPECT_TRUE(HasLine("进入新的屏幕捕获处理")) << "the new path runs";

  // Once the first pictures are out, a still screen costs no packet at all.
  // The first picture comes once more as the still screen's refinement, then nothing.
  ASSERT_TRUE(sink_.WaitForFrames(2, kWaitMs));
  ASSERT_TRUE(WaitQuiet(700, kWaitMs));
  const size_t settled = sink_.Count();
  EXPECT_LE(sink_.FrameCount(), 3u) << "only the first pictures";
  EXPECT_FALSE(
      sink_.WaitFor([settled](const std::vector<Packet>& p) { return p.size() > settled; }, 1500))
      << "a packet while nothing changed";

  // Drawing: new pictures that show what was drawn.
  const XWindow drawn = screen_->AddWindow(280, 20, 100, 60, 0xFF00FF);
  screen_->FillPattern(drawn, 100, 30, 3);
  ASSERT_TRUE(sink_.WaitForFrames(sink_.FrameCount() + 1, kWaitMs));
  ASSERT_TRUE(WaitQuiet(700, kWaitMs));
  int w = 0, h = 0;
  const std::vector<uint32_t> screen = screen_->ReadScreen(&w, &h);
  encoder_->EndEncode();

  const std::vector<Packet> packets = sink_.Packets();
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(packets[0].bytes, FormatBytes(640, 480));
  EXPECT_EQ(packets[1].kind, SCREEN_DATA_KEYFRAME);
  EXPECT_TRUE(StreamIsWellFormed(packets, 1));
  StreamDecoder decoder;
  DecodeAll(&decoder);
  ASSERT_EQ(decoder.width(), 640);
  ASSERT_EQ(decoder.height(), 480);
  EXPECT_GE(LumaPsnr(decoder.picture(), 640, 480, screen, 640, 0), kMinPsnr);
  for (const Probe& p : probes) {
    SCOPED_TRACE("probe " + std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_TRUE(IsNear(SampleI420(decoder.picture(), 640, 480, p.x, p.y), RgbToYuv(p.rgb),
                       kColourTolerance));
  }
  EXPECT_TRUE(IsNear(SampleI420(decoder.picture(), 640, 480, 330, 70), RgbToYuv(0xFF00FF),
                     kColourTolerance))
      << "the drawn window's solid half";
}

TEST_F(NewPathTest, OddScreenSizesShareAtTheEvenSizeBelow) {
  struct Case {
    int width, height;              // the screen, as a resized VM window may have it
    int coded_width, coded_height;  // what the format packet says
  } cases[] = {{1280, 721, 1280, 720}, {1904, 1017, 1904, 1016}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ASSERT_NO_FATAL_FAILURE(Start(c.width, c.height));
    screen_->AddWindow(0, 0, 64, 64, 0xFF0000);
    StartShare(3);
    ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));
    encoder_->EndEncode();
    const std::vector<Packet> packets = sink_.Packets();
    EXPECT_EQ(packets[0].bytes, FormatBytes(c.coded_width, c.coded_height));
    StreamDecoder decoder;
    DecodeAll(&decoder);
    EXPECT_EQ(decoder.height(), c.coded_height);
    EXPECT_TRUE(IsNear(SampleI420(decoder.picture(), c.coded_width, c.coded_height, 30, 30),
                       RgbToYuv(0xFF0000), kColourTolerance));
    encoder_.reset();
    screen_.reset();
    server_.reset();
    sink_.Clear();
  }
}

TEST_F(NewPathTest, ResetOnAStillScreenSendsAKeyFrameAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(640, 480));
  DrawScene(screen_.get(), 640, 480, 1);
  StartShare(3);
  ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));
  // Viewers join a screen on which nothing moves: each request gives its format and key
  // frame within a few frame intervals, not at the next change of the screen.
  for (int join = 0; join < 2; ++join) {
    SCOPED_TRACE("join " + std::to_string(join));
    ASSERT_TRUE(WaitQuiet(500, kWaitMs));
    const size_t before = sink_.Count();
    ASSERT_TRUE(encoder_->ResetEncoder());
    // The still screen's refinement frame, due 400 ms after the last one, may be on its way
    // still and come first; the bound leaves room for it on a slow machine.
    ASSERT_TRUE(sink_.WaitFor(
        [before](const std::vector<Packet>& p) {
          size_t i = before;
          while (i < p.size() && p[i].kind == SCREEN_DATA_FRAME)
            ++i;
          return i + 2 <= p.size() && p[i].kind == SCREEN_DATA_FORMAT &&
                 p[i + 1].kind == SCREEN_DATA_KEYFRAME;
        },
        4 * 1000 / kFps + 1000));
  }
  encoder_->EndEncode();
  EXPECT_TRUE(StreamIsWellFormed(sink_.Packets(), 1));
}

TEST_F(NewPathTest, ScreenSizeChangeAnnouncesTheNewSizeBeforeItsFrames) {
  // The server starts at the largest size; 1366 is cut to 1360 for the codec.
  ASSERT_NO_FATAL_FAILURE(Start(1366, 768));
  screen_->AddWindow(0, 0, 64, 64, 0xFF0000);
  screen_->AddWindow(100, 200, 64, 64, 0x0000FF);
  StartShare(3);
  ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));
  EXPECT_EQ(sink_.Packets()[0].bytes, FormatBytes(1360, 768));

  const XWindow ticker = screen_->AddWindow(20, 120, 40, 40, 0x000000);
  struct Case {
    int width, height;              // the new screen
    int coded_width, coded_height;  // what the codec gets
    uint32_t ticker_rgb;            // drawn after the change
  } cases[] = {{640, 480, 640, 480, 0x00FF00},
               {1100, 620, 1096, 616, 0xFFFFFF},
               {1366, 768, 1360, 768, 0xFF00FF}};
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(WaitQuiet(500, kWaitMs));
    const size_t before = sink_.Count();
    // Xvfb refuses a frame buffer smaller than its output unless the output goes off.
    const std::string command = "xrandr -d " + server_->display() + " --output screen --off --fb " +
                                size + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<uint8_t> format = FormatBytes(c.coded_width, c.coded_height);
    // A format of the new size, and then a key frame of the new codec.
    ASSERT_TRUE(sink_.WaitFor(
        [&](const std::vector<Packet>& p) {
          size_t i = before;
          while (i < p.size() && p[i].bytes != format)
            ++i;
          while (i < p.size() && p[i].kind != SCREEN_DATA_KEYFRAME)
            ++i;
          return i < p.size();
        },
        kWaitMs));
    // Drawing at the new size: frames that follow the key frame.
    const size_t frames = sink_.FrameCount();
    screen_->Fill(ticker, 0, 0, 40, 40, c.ticker_rgb);
    ASSERT_TRUE(sink_.WaitForFrames(frames + 1, kWaitMs));
    ASSERT_TRUE(WaitQuiet(300, kWaitMs));
    const std::vector<Packet> packets = sink_.Packets();
    size_t announced = before;
    while (packets[announced].bytes != format)
      ++announced;
    size_t key = announced;
    while (packets[key].kind != SCREEN_DATA_KEYFRAME)
      ++key;
    for (size_t i = before; i < announced; ++i) {
      EXPECT_NE(packets[i].kind, SCREEN_DATA_FORMAT) << "a format of another size at " << i;
    }
    // Between the announcement and the new key frame at most a picture of the old size
    // that was being encoded; from the key frame on the frames decode at the new size.
    size_t frames_between = 0;
    for (size_t i = announced; i < key; ++i)
      frames_between += packets[i].kind != SCREEN_DATA_FORMAT;
    EXPECT_LE(frames_between, 1u);
    StreamDecoder decoder;
    EXPECT_TRUE(decoder.Feed(packets[announced]));
    for (size_t i = key; i < packets.size(); ++i)
      EXPECT_TRUE(decoder.Feed(packets[i])) << i;
    ASSERT_EQ(decoder.width(), c.coded_width);
    ASSERT_EQ(decoder.height(), c.coded_height);
    // The pictures are scaled from the screen to the coded size: solid places keep their
    // colour, away from the edges.
    EXPECT_TRUE(IsNear(SampleI420(decoder.picture(), c.coded_width, c.coded_height, 30, 30),
                       RgbToYuv(0xFF0000), kColourTolerance));
    EXPECT_TRUE(IsNear(SampleI420(decoder.picture(), c.coded_width, c.coded_height, 130, 230),
                       RgbToYuv(0x0000FF), kColourTolerance));
    EXPECT_TRUE(IsNear(SampleI420(decoder.picture(), c.coded_width, c.coded_height, 300, 100),
                       RgbToYuv(0x000000), kColourTolerance));
    EXPECT_TRUE(IsNear(SampleI420(decoder.picture(), c.coded_width, c.coded_height, 40, 140),
                       RgbToYuv(c.ticker_rgb), kColourTolerance));
  }
  encoder_->EndEncode();
  EXPECT_TRUE(StreamIsWellFormed(sink_.Packets(), 1));
}

TEST_F(NewPathTest, SharedWindowShowsAloneAndItsDestructionIsReported) {
  constexpr long kSharedPid = 4242, kOtherPid = 5151;
  ASSERT_NO_FATAL_FAILURE(Start(640, 480, "-wr"));  // a white root, so black shows masking
  const XWindow shared = screen_->AddWindow(100, 100, 200, 150, 0xFF0000, kSharedPid);
  const XWindow other = screen_->AddWindow(400, 100, 150, 150, 0x0000FF, kOtherPid);
  NotifyRecorder notify;
  encoder_->SetShareNotify(&notify);
  ASSERT_EQ(encoder_->StartEncode(1, 37, kFps, 0, nullptr), 1);
  encoder_->UpdateDesktopFormat(0, 0);
  encoder_->AddShareProcess(kSharedPid, AsHwnd(shared));
  encoder_->EnableEncode(true);
  ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));
  ASSERT_TRUE(WaitQuiet(500, kWaitMs));

  ASSERT_NO_FATAL_FAILURE(
      ExpectSharedPoints(640, 480,
                         {{"shared window", 200, 175, true, 0xFF0000},
                          {"window of another process", 475, 175, false, 0x0000FF},
                          {"root", 50, 400, false, 0xFFFFFF}}));
  EXPECT_EQ(encoder_->IsWindowShared(AsHwnd(shared)), 1);
  EXPECT_EQ(encoder_->IsWindowShared(AsHwnd(other)), 0);

  screen_->Destroy(shared);
  ASSERT_TRUE(notify.WaitFor(SHARE_NOTIFY_WINDOW_GONE, kWaitMs));
  EXPECT_EQ(notify.Events(), std::vector<int>{SHARE_NOTIFY_WINDOW_GONE});
  // The capture has ended: new drawing reaches the sink no more.
  ASSERT_TRUE(WaitQuiet(300, kWaitMs));
  const size_t after = sink_.Count();
  screen_->AddWindow(0, 0, 640, 480, 0x00FF00);
  EXPECT_FALSE(
      sink_.WaitFor([after](const std::vector<Packet>& p) { return p.size() > after; }, 800));
  encoder_->EndEncode();
  EXPECT_TRUE(HasLine("退出新的捕获屏幕线程"));
  EXPECT_TRUE(StreamIsWellFormed(sink_.Packets(), 1));
}

}  // namespace
}  // namespace kse::real_test
