// Recordings of kelo-view, decoded by FFmpeg: stored upright, with the sender's capture
// times, the shared screen in them, a key frame every 2 s that starts each fragment, and a
// file of their own; and pictures without the cursor.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "share_fixture.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "content/stamp_code.h"

namespace kse::testing {
namespace {

// The content's time stamp at (x, y) of an upright luma picture.
bool ReadContentStamp(const std::vector<uint8_t>& luma, int width, int x, int y, uint32_t* ms) {
  return kelo_host::ReadStamp(
      [&](int i) {
        const int px = x + i * kelo_host::kStampBlockSize + kelo_host::kStampBlockSize / 2;
        const int py = y + kelo_host::kStampBlockSize / 2;
        return luma[static_cast<size_t>(py) * width + px] > 128;
      },
      ms);
}

using Recordings = ShareFixture;

TEST_F(Recordings, AKilledViewerLeavesARecordingThatPlays) {
  auto moving = StartContent({"--geometry", "600x200+0+0", "--fps", "30"}, "moving.log");
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  viewer_ = StartViewer({"--record", Path("killed.mp4")});
  ASSERT_TRUE(
      WaitFor([&] { return viewer_->Output().find("picture") != std::string::npos; }, 10000));
  // A fragment is in the file once the next key frame (2 s on) begins another.
  ASSERT_TRUE(WaitFor(
      [&] {
        const RecordingLayout layout = ReadRecordingLayout(Path("killed.mp4"));
        return !layout.fragments.empty() && layout.packets.size() >= 8;
      },
      15000));
  viewer_->Kill();
  // Its fragments up to the last one are in the file, each from a key frame on.
  const Recording r = DecodeRecording(Path("killed.mp4"));
  ASSERT_TRUE(r.ok);
  EXPECT_GE(r.frames.size(), 8u);
  EXPECT_EQ(SeekProblems(ReadRecordingLayout(Path("killed.mp4")), 2000), "");
}

TEST_F(Recordings, EndWhenThePictureSizeChanges) {
  auto moving = StartContent({"--geometry", "600x200+0+0", "--fps", "30"}, "moving.log");
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  viewer_ = StartViewer({"--record", Path("resized.mp4")});
  ASSERT_TRUE(WaitFor(
      [&] { return viewer_->Output().find("picture 1280x720") != std::string::npos; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::string command =
      "xrandr -d " + sender_display_.display() + " --output screen --off --fb 1024x576";
  ASSERT_EQ(system(command.c_str()), 0);
  ASSERT_TRUE(WaitFor(
      [&] { return viewer_->Output().find("picture 1024x576") != std::string::npos; }, 10000))
      << viewer_->Output();
  EXPECT_EQ(viewer_->Stop(), 0);
  EXPECT_NE(viewer_->Output().find("it ended early: the picture size changed to 1024x576"),
            std::string::npos)
      << viewer_->Output();
  const Recording r = DecodeRecording(Path("resized.mp4"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.width, kWidth);
  EXPECT_GE(r.frames.size(), 5u);
}

TEST_F(Recordings, PlayUprightWithTheSendersTimeline) {
  // Moving content with its time stamp at the top, the still picture below it.
  auto moving = StartContent({"--geometry", "600x200+0+0", "--fps", "30"}, "moving.log");
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  viewer_ = StartViewer({"--record", Path("rec.mp4"), "--seconds", "4"});
  int exit_code = -1;
  ASSERT_TRUE(viewer_->Wait(20000, &exit_code)) << viewer_->Output();
  ASSERT_EQ(exit_code, 0) << viewer_->Output();
  EXPECT_NE(viewer_->Output().find("kelo-view: recorded "), std::string::npos) << viewer_->Output();
  const Picture screen = Grab(sender_x_, DefaultRootWindow(sender_x_));

  const Recording r = DecodeRecording(Path("rec.mp4"));
  ASSERT_TRUE(r.ok) << viewer_->Output();
  printf("recording: %zu frames, %lld ms, %lld bytes\n", r.frames.size(),
         static_cast<long long>(r.frames.back().pts_ms - r.frames.front().pts_ms),
         static_cast<long long>(FileSize(Path("rec.mp4"))));
  // Stored upright, with no display matrix that a player might ignore.
  EXPECT_FALSE(r.has_matrix);
  ASSERT_EQ(r.width, kWidth);
  ASSERT_EQ(r.height, kHeight);
  ASSERT_GE(r.frames.size(), 12u);

  // Time stamps rise, and follow the capture times: the content's own clock, read from each
  // picture, moves as the track's time does.
  uint32_t first_stamp = 0;
  ASSERT_TRUE(ReadContentStamp(r.frames.front().luma, r.width, 8, 8, &first_stamp));
  int legible = 0;
  for (size_t i = 1; i < r.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(r.frames[i].pts_ms, r.frames[i - 1].pts_ms);
    uint32_t stamp = 0;
    if (!ReadContentStamp(r.frames[i].luma, r.width, 8, 8, &stamp))
      continue;
    ++legible;
    const int64_t by_content = static_cast<int64_t>(kelo_host::StampAge(first_stamp, stamp));
    const int64_t by_track = r.frames[i].pts_ms - r.frames.front().pts_ms;
    // A late capture or a stalled drawing on a busy machine moves a frame by a few frame
    // times; a timeline of its own (frames counted at the nominal rate) drifts by seconds.
    EXPECT_NEAR(by_track, by_content, 250);
  }
  EXPECT_GE(legible, static_cast<int>(r.frames.size() * 3 / 4));
  const int64_t span = r.frames.back().pts_ms - r.frames.front().pts_ms;
  EXPECT_GT(span, 2000);
  EXPECT_LT(span, 4500);

  // The still lower half is the shared screen's; read upside down it would not be.
  const std::vector<uint8_t> expected = Luma(screen);
  const std::vector<uint8_t>& last = r.frames.back().luma;
  const double upright = LumaPsnr(expected.data(), last.data(), kWidth, kHeight / 2, kHeight);
  std::vector<uint8_t> turned(last.size());
  for (int y = 0; y < kHeight; ++y) {
    memcpy(&turned[size_t(y) * kWidth], &last[size_t(kHeight - 1 - y) * kWidth], kWidth);
  }
  const double upside_down = LumaPsnr(expected.data(), turned.data(), kWidth, kHeight / 2, kHeight);
  EXPECT_GT(upright, 30.0);
  EXPECT_GT(upright, upside_down + 6);

  // A player seeks by decoding at most 2 s: a key frame every 2 s of the capture times (the
  // stream itself has one at its start), each at the start of a fragment.
  const RecordingLayout layout = ReadRecordingLayout(Path("rec.mp4"));
  ASSERT_TRUE(layout.ok);
  const size_t keys =
      std::count_if(layout.packets.begin(), layout.packets.end(), [](auto& p) { return p.idr; });
  printf("recording: %zu key frames in %zu frames, %zu fragments\n", keys, layout.packets.size(),
         layout.fragments.size());
  EXPECT_GE(keys, 2u);
  EXPECT_EQ(SeekProblems(layout, 2000), "");
}

// --replace puts a new file of mode 0600 in the place of an existing one, whatever the umask;
// the old file is not written into (a second name of it keeps what it held).
TEST_F(Recordings, ReplaceMakesANewPrivateFileInThePlaceOfTheOld) {
  auto moving = StartContent({"--geometry", "600x200+0+0", "--fps", "30"}, "moving.log");
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  const std::string path = Path("again.mp4"), other_name = Path("other-name");
  (void)system(("printf keep > " + path + " && chmod 644 " + path).c_str());
  ASSERT_EQ(link(path.c_str(), other_name.c_str()), 0);
  const mode_t mask = umask(0);
  viewer_ = StartViewer({"--record", path, "--replace", "--seconds", "2.5"});
  umask(mask);
  int exit_code = -1;
  ASSERT_TRUE(viewer_->Wait(20000, &exit_code)) << viewer_->Output();
  ASSERT_EQ(exit_code, 0) << viewer_->Output();
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600);
  const Recording r = DecodeRecording(path);
  ASSERT_TRUE(r.ok) << viewer_->Output();
  EXPECT_GE(r.frames.size(), 8u);
  EXPECT_EQ(ReadFile(other_name), "keep");
}

TEST_F(Recordings, NoCursorLeavesThePointerOutOfThePictures) {
  XWarpPointer(sender_x_, 0, DefaultRootWindow(sender_x_), 0, 0, 0, 0, 900, 500);
  XSync(sender_x_, False);
  const std::vector<uint8_t> expected = Luma(Grab(sender_x_, DefaultRootWindow(sender_x_)));
  // PSNR of the 32 x 32 pixels at the pointer in the first recorded picture.
  auto pointer_psnr = [&](const std::vector<std::string>& sender_args, const std::string& name) {
    sender_ = StartSender(sender_args, name + ".share.log");
    EXPECT_TRUE(SenderReady(*sender_)) << sender_->Output();
    viewer_ =
        StartViewer({"--record", Path(name + ".mp4"), "--seconds", "2.5"}, name + ".view.log");
    int exit_code = -1;
    EXPECT_TRUE(viewer_->Wait(20000, &exit_code)) << viewer_->Output();
    sender_->Stop();
    const Recording r = DecodeRecording(Path(name + ".mp4"));
    if (!r.ok || r.width != kWidth)
      return 0.0;
    std::vector<uint8_t> a, b;
    for (int y = 500; y < 532; ++y) {
      a.insert(a.end(), &expected[size_t(y) * kWidth + 900], &expected[size_t(y) * kWidth + 932]);
      const auto& luma = r.frames.front().luma;
      b.insert(b.end(), &luma[size_t(y) * kWidth + 900], &luma[size_t(y) * kWidth + 932]);
    }
    return LumaPsnr(a.data(), b.data(), 32, 0, 32);
  };
  const double with_cursor = pointer_psnr({}, "cursor");
  const double without = pointer_psnr({"--no-cursor"}, "nocursor");
  printf("at the pointer: %.1f dB with the cursor, %.1f dB with --no-cursor\n", with_cursor,
         without);
  EXPECT_GT(without, 30.0);
  EXPECT_LT(with_cursor, without - 5) << "the cursor is drawn without --no-cursor";
}

}  // namespace
}  // namespace kse::testing
