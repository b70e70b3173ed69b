// The recorder fed with packets as the viewer receives them: what the file holds, decoded as a
// player that ignores display matrices decodes it, and what bad input does to it.
#include "viewer/recorder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KeloCodec.h"
#include "recording_reader.h"

namespace kelo_host {
namespace {

using kse::testing::DecodeRecording;
using kse::testing::ReadRecordingLayout;
using kse::testing::Recording;
using kse::testing::RecordingLayout;
using kse::testing::SeekProblems;

using Bytes = std::vector<uint8_t>;
constexpr int kWidth = 320, kHeight = 192;

// A format packet: type 1, then width and height (16-bit little endian) and the rest zero.
Bytes FormatPacket(int width, int height) {
  Bytes p(13, 0);
  p[0] = 1;
  p[1] = width & 0xFF;
  p[2] = width >> 8;
  p[3] = height & 0xFF;
  p[4] = height >> 8;
  return p;
}

// A frame packet: type 0, a 16-byte header, then the H.264 frame.
Bytes FramePacket(const Bytes& frame) {
  Bytes p(17, 0);
  p.insert(p.end(), frame.begin(), frame.end());
  return p;
}

// A bottom-row-first I420 picture whose upright rows run from black (top) to white, with a
// mark that moves along the top band by n.
Bytes Picture(int n) {
  Bytes p(size_t(kWidth) * kHeight * 3 / 2, 128);
  for (int y = 0; y < kHeight; ++y) {
    const int upright_y = kHeight - 1 - y;
    memset(&p[size_t(y) * kWidth], 16 + upright_y * 219 / kHeight, kWidth);
  }
  for (int y = 0; y < 16; ++y)
    memset(&p[size_t(kHeight - 1 - y) * kWidth + 16 * (n % 16)], 235, 16);
  return p;
}

// The stream a sender would send of count pictures: its first frame a key frame.
std::vector<Bytes> Stream(int count) {
  BITMAPINFOHEADER h = {};
  h.biSize = sizeof h;
  h.biWidth = kWidth;
  h.biHeight = kHeight;
  h.biPlanes = 1;
  h.biBitCount = 12;
  h.biCompression = 0x30323449;
  h.biSizeImage = kWidth * kHeight * 3 / 2;
  const EncodeParam param = {1, 15, 15, 98, 37, 1000000, 7};
  uint32_t encoder = CodecCreateEncoder(VIDEO_CODE_H264NEW, &h, &param, 2);
  std::vector<Bytes> frames;
  Bytes out(CODEC_MAX_OUTPUT_BYTES);
  for (int i = 0; i < count; ++i) {
    Bytes picture = Picture(i);
    EncodeFrameParam f = {picture.data(), int32_t(picture.size()), out.data(), 0, 0};
    if (CodecEncodeFrame(encoder, &f) == 1)
      frames.emplace_back(out.begin(), out.begin() + f.nOutLen);
  }
  CodecDestroyEncoder(&encoder);
  return frames;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kse-recorder-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/r.mp4";
    std::string error;
    ASSERT_TRUE(recorder_.Open(path_, ExistingFile::kRefuse, &error)) << error;
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Format(int width, int height) {
    const Bytes p = FormatPacket(width, height);
    recorder_.OnFormat(p.data(), p.size());
  }
  void Frame(const Bytes& frame, bool key, int n) { FrameAt(frame, key, uint64_t(n) * 66667); }
  void FrameAt(const Bytes& frame, bool key, uint64_t stamp_us) {
    const Bytes p = FramePacket(frame);
    recorder_.OnFrame(p.data(), p.size(), key, stamp_us, 0);
  }
  std::string dir_, path_;
  Recorder recorder_;
};

TEST_F(RecorderTest, StoresThePicturesUprightWithTheirTimes) {
  const std::vector<Bytes> stream = Stream(10);
  ASSERT_EQ(stream.size(), 10u);
  Frame(stream[0], true, 0);  // before any format: nothing to decode it with
  Format(kWidth, kHeight);
  for (int i = 0; i < 10; ++i)
    Frame(stream[i], i == 0, i);
  std::string error;
  ASSERT_TRUE(recorder_.Close(&error)) << error;
  EXPECT_EQ(recorder_.frames(), 10);
  EXPECT_TRUE(recorder_.ended_why().empty()) << recorder_.ended_why();

  const Recording r = DecodeRecording(path_);
  EXPECT_FALSE(r.has_matrix);
  ASSERT_EQ(r.frames.size(), 10u);
  EXPECT_EQ(r.width, kWidth);
  EXPECT_EQ(r.height, kHeight);
  for (int i = 0; i < 10; ++i)
    EXPECT_NEAR(r.frames[i].pts_ms - r.frames[0].pts_ms, i * 66.667, 1.5) << i;
  // Upright: dark at the top, light at the bottom, the mark of picture 9 in the top band.
  const auto at = [&](int x, int y) { return int(r.frames.back().luma[size_t(y) * kWidth + x]); };
  EXPECT_LT(at(300, 40), 70);
  EXPECT_GT(at(300, kHeight - 8), 200);
  EXPECT_GT(at(16 * 9 + 8, 8), 200);
  EXPECT_LT(at(16 * 3 + 8, 8), 70);
}

// Key frames follow the sender's capture time, not a count of frames: 40 frames 50 ms apart,
// then 40 frames 100 ms apart, from a stream with one key frame at its start.
TEST_F(RecorderTest, AKeyFrameEveryTwoSecondsOfCaptureTimeStartsEachFragment) {
  const std::vector<Bytes> stream = Stream(80);
  ASSERT_EQ(stream.size(), 80u);
  Format(kWidth, kHeight);
  for (int i = 0; i < 80; ++i) {
    const uint64_t ms = i < 40 ? i * 50 : 2000 + (i - 40) * 100;
    FrameAt(stream[i], i == 0, 5000000 + ms * 1000);
    if (i % 8 == 7) {
      // Feeding faster than the recording thread codes would leave pictures out: wait (at
      // most 10 s) until it has written these.
      for (int wait = 0; wait < 5000 && recorder_.frames() < i + 1; ++wait)
        usleep(2000);
    }
  }
  std::string error;
  ASSERT_TRUE(recorder_.Close(&error)) << error;
  ASSERT_EQ(recorder_.frames(), 80);

  const RecordingLayout layout = ReadRecordingLayout(path_);
  ASSERT_TRUE(layout.ok);
  ASSERT_EQ(layout.packets.size(), 80u);
  std::vector<int64_t> key_ms;
  for (const auto& p : layout.packets) {
    if (p.idr)
      key_ms.push_back(p.pts_ms - layout.packets.front().pts_ms);
  }
  EXPECT_EQ(key_ms, (std::vector<int64_t>{0, 2000, 4000}));
  EXPECT_EQ(SeekProblems(layout, 2000), "");
  EXPECT_EQ(layout.fragments.size(), 3u);
}

TEST_F(RecorderTest, BadFramesAreLeftOutAndTheRecordingGoesOn) {
  const std::vector<Bytes> stream = Stream(6);
  ASSERT_EQ(stream.size(), 6u);
  Format(kWidth, kHeight);
  Frame(stream[1], false, 0);  // no key frame yet: waits for one
  Frame(stream[0], true, 1);
  const struct {
    const char* name;
    Bytes frame;
  } bad[] = {{"garbage", Bytes(4000, 0x5A)},
             {"truncated", Bytes(stream[1].begin(), stream[1].begin() + stream[1].size() / 3)},
             {"start codes only", Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1}}};
  int n = 2;
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Frame(b.frame, false, n++);
  }
  for (int i = 2; i < 6; ++i)
    Frame(stream[i], false, n++);
  const Bytes short_packet(5, 0);
  recorder_.OnFrame(short_packet.data(), short_packet.size(), false, 0, 0);
  std::string error;
  ASSERT_TRUE(recorder_.Close(&error)) << error;
  const Recording r = DecodeRecording(path_);
  EXPECT_GE(r.frames.size(), 5u);  // the key frame and the four good ones after the bad
  EXPECT_LE(r.frames.size(), 8u);
  EXPECT_TRUE(recorder_.ended_why().empty()) << recorder_.ended_why();
}

TEST_F(RecorderTest, SizesTheCodecRefusesEndTheRecordingWithALine) {
  const struct {
    int width, height;
  } cases[] = {{321, 192}, {0, 0}, {5000, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path_ + ".2.mp4", ExistingFile::kRefuse, &error)) << error;
    const Bytes p = FormatPacket(c.width, c.height);
    recorder.OnFormat(p.data(), p.size());
    ASSERT_TRUE(recorder.Close(&error)) << error;
    EXPECT_NE(recorder.ended_why().find("cannot code pictures of"), std::string::npos)
        << recorder.ended_why();
    EXPECT_EQ(recorder.frames(), 0);
    unlink((path_ + ".2.mp4").c_str());
  }
}

}  // namespace
}  // namespace kelo_host
