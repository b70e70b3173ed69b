// The decoder: damaged and truncated input, streams of another size, parallel handles.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "KeloCodec.h"
#include "codec_test_util.h"

namespace kse::codec_test {
namespace {

constexpr size_t kGuard = 256;
constexpr uint8_t kGuardByte = 0xC3;

// A decode target of exactly the picture size followed by guard bytes.
struct GuardedPicture {
  explicit GuardedPicture(size_t bytes) : size(bytes), buffer(bytes + kGuard, kGuardByte) {}
  bool GuardIntact() const {
    for (size_t i = size; i < buffer.size(); ++i)
      if (buffer[i] != kGuardByte) return false;
    return true;
  }
  size_t size;
  std::vector<uint8_t> buffer;
};

int Decode(uint32_t decoder, const uint8_t* data, size_t bytes, GuardedPicture* out) {
  // The input sits at the end of its own allocation, so any read past it is caught by the
  // sanitizer build.
  std::vector<uint8_t> exact(data, data + bytes);
  DecodeFrameParam p{};
  p.pIn = exact.data();
  p.nInLen = int32_t(bytes);
  p.pOut = out->buffer.data();
  return CodecDecodeFrame(decoder, &p);
}

TEST(CodecDecoder, RefusesBadRecordsAndEmptyInput) {
  const BITMAPINFOHEADER header = I420Header(64, 48);
  uint32_t decoder = CodecCreateDecoder(0, &header);
  ASSERT_NE(decoder, 0u);
  std::vector<EncodedFrame> frames =
      EncodeSequence(VIDEO_CODE_H264NEW, 2, SystemParam(10, 37, 384000), 64, 48, 1);
  ASSERT_EQ(frames.size(), 1u);
  GuardedPicture out(header.biSizeImage);
  unsigned char* in = frames[0].bytes.data();
  const int32_t len = int32_t(frames[0].bytes.size());
  struct Case {
    const char* name;
    CodecFrameParam record;
  };
  const Case cases[] = {
      {"null input", {nullptr, len, out.buffer.data(), -7, 1}},
      {"zero length", {in, 0, out.buffer.data(), -7, 1}},
      {"negative length", {in, -len, out.buffer.data(), -7, 1}},
      {"null output", {in, len, nullptr, -7, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecFrameParam record = c.record;
    EXPECT_EQ(CodecDecodeFrame(decoder, &record), 0);
    EXPECT_EQ(record.nOutLen, -7);
  }
  EXPECT_EQ(CodecDecodeFrame(decoder, nullptr), 0);
  // The same frame with a proper record decodes.
  CodecFrameParam good{in, len, out.buffer.data(), -7, 1};
  EXPECT_EQ(CodecDecodeFrame(decoder, &good), 1);
  EXPECT_EQ(good.nOutLen, int32_t(header.biSizeImage));
  EXPECT_EQ(good.byKeyFrame, 1);  // the sender's flag is left as it was
  CodecDestroyDecoder(&decoder);
}

// A stream of another size gives no picture, and nothing is written past the buffer.
TEST(CodecDecoder, StreamOfAnotherSizeGivesNoPicture) {
  struct Case {
    int stream_w, stream_h, decoder_w, decoder_h;
  };
  const Case cases[] = {{320, 240, 160, 120}, {160, 120, 320, 240}, {320, 240, 240, 320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stream_w << "x" << c.stream_h << " into " << c.decoder_w
                                    << "x" << c.decoder_h);
    std::vector<EncodedFrame> frames = EncodeSequence(
        VIDEO_CODE_HD, 1, SystemParam(10, 37, 512000), c.stream_w, c.stream_h, 3);
    ASSERT_EQ(frames.size(), 3u);
    const BITMAPINFOHEADER header = I420Header(c.decoder_w, c.decoder_h);
    uint32_t decoder = CodecCreateDecoder(0, &header);
    ASSERT_NE(decoder, 0u);
    GuardedPicture out(header.biSizeImage);
    for (const EncodedFrame& f : frames) {
      EXPECT_EQ(Decode(decoder, f.bytes.data(), f.bytes.size(), &out), 0);
      EXPECT_TRUE(out.GuardIntact());
    }
    CodecDestroyDecoder(&decoder);
  }
}

// Deterministic damage: truncated frames give no picture; flipped bytes anywhere never harm
// (no crash, no write past the picture, sanitizers quiet), and the next key frame decodes.
TEST(CodecDecoder, DamagedFramesDoNoHarmAndTheNextKeyFrameDecodes) {
  constexpr int kW = 160, kH = 96;
  const EncodeParam param{1, 10, 10, 6, 37, 384000, 0};  // a key frame every 6 frames
  std::vector<EncodedFrame> frames = EncodeSequence(VIDEO_CODE_HD, 1, param, kW, kH, 13);
  ASSERT_EQ(frames.size(), 13u);
  ASSERT_TRUE(frames[0].key && frames[6].key && frames[12].key);
  const BITMAPINFOHEADER header = I420Header(kW, kH);
  uint32_t decoder = CodecCreateDecoder(0, &header);
  ASSERT_NE(decoder, 0u);
  GuardedPicture out(header.biSizeImage);

  // Truncation: the first part of a key frame (parameter sets and a cut slice) is refused.
  const std::vector<uint8_t>& key = frames[0].bytes;
  for (size_t cut : {key.size() / 2, key.size() * 3 / 4, key.size() - 9}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Decode(decoder, key.data(), cut, &out), 0);
    EXPECT_TRUE(out.GuardIntact());
  }

  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    const EncodedFrame& f = frames[round % 6];
    std::vector<uint8_t> damaged = f.bytes;
    const int flips = 1 + int(next() % 8);
    for (int k = 0; k < flips; ++k) damaged[next() % damaged.size()] ^= uint8_t(1 + next() % 255);
    const size_t length = (round % 3 == 0) ? 1 + next() % damaged.size() : damaged.size();
    Decode(decoder, damaged.data(), length, &out);
    ASSERT_TRUE(out.GuardIntact()) << "round " << round;
  }
  for (const uint8_t* junk : {reinterpret_cast<const uint8_t*>("\x00\x00\x01"),
                              reinterpret_cast<const uint8_t*>("\x00\x00\x00\x01\x67")}) {
    EXPECT_EQ(Decode(decoder, junk, strlen(reinterpret_cast<const char*>(junk)) + 1, &out), 0);
  }

  // Recovery: the next key frame and the frames after it decode to the right pictures.
  for (int i = 6; i < 13; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Decode(decoder, frames[i].bytes.data(), frames[i].bytes.size(), &out), 1);
    const std::vector<uint8_t> in = ScreenPicture(kW, kH, i);
    EXPECT_GE(Psnr(in.data(), out.buffer.data(), size_t(kW) * kH), 38.0);
    EXPECT_TRUE(out.GuardIntact());
  }
  CodecDestroyDecoder(&decoder);
}

// A viewer that joins late gets nothing until the next key frame.
TEST(CodecDecoder, FramesBeforeTheFirstKeyFrameGiveNoPicture) {
  const EncodeParam param{1, 10, 10, 5, 37, 384000, 0};
  std::vector<EncodedFrame> frames = EncodeSequence(VIDEO_CODE_H264NEW, 2, param, 96, 64, 7);
  ASSERT_EQ(frames.size(), 7u);
  const BITMAPINFOHEADER header = I420Header(96, 64);
  uint32_t decoder = CodecCreateDecoder(0, &header);
  GuardedPicture out(header.biSizeImage);
  for (int i = 2; i < 5; ++i)
    EXPECT_EQ(Decode(decoder, frames[i].bytes.data(), frames[i].bytes.size(), &out), 0) << i;
  ASSERT_TRUE(frames[5].key);
  EXPECT_EQ(Decode(decoder, frames[5].bytes.data(), frames[5].bytes.size(), &out), 1);
  EXPECT_EQ(Decode(decoder, frames[6].bytes.data(), frames[6].bytes.size(), &out), 1);
  CodecDestroyDecoder(&decoder);
}

// Each thread runs its own encoder and decoder of its own size at the same time.
TEST(CodecDecoder, HandlesOfDifferentThreadsWorkInParallel) {
  struct Job {
    int id, mode, width, height;
    int decoded = 0;
    double worst_psnr = 99.0;
  };
  std::vector<Job> jobs = {{VIDEO_CODE_HD, 1, 320, 240},
                           {VIDEO_CODE_H264NEW, 2, 256, 144},
                           {VIDEO_CODE_HD, 0, 176, 144},
                           {VIDEO_CODE_H264NEW, 1, 352, 288}};
  constexpr int kFrames = 10;
  std::vector<std::thread> threads;
  for (Job& job : jobs) {
    threads.emplace_back([&job] {
      const BITMAPINFOHEADER header = I420Header(job.width, job.height);
      const EncodeParam param = SystemParam(10, 37, 512000);
      uint32_t encoder = CodecCreateEncoder(job.id, &header, &param, job.mode);
      uint32_t decoder = CodecCreateDecoder(0, &header);
      std::vector<uint8_t> packet(CODEC_MAX_OUTPUT_BYTES);
      std::vector<uint8_t> out(header.biSizeImage);
      for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> in = ScreenPicture(job.width, job.height, i);
        CodecFrameParam e{in.data(), int32_t(in.size()), packet.data(), 0, 1};
        if (CodecEncodeFrame(encoder, &e) != 1) continue;
        CodecFrameParam d{packet.data(), e.nOutLen, out.data(), 0, e.byKeyFrame};
        if (CodecDecodeFrame(decoder, &d) != 1) continue;
        ++job.decoded;
        const double psnr = Psnr(in.data(), out.data(), size_t(job.width) * job.height);
        if (psnr < job.worst_psnr) job.worst_psnr = psnr;
      }
      CodecDestroyEncoder(&encoder);
      CodecDestroyDecoder(&decoder);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Job& job : jobs) {
    SCOPED_TRACE(testing::Message() << job.width << "x" << job.height);
    EXPECT_EQ(job.decoded, kFrames);
    EXPECT_GE(job.worst_psnr, 34.0);
  }
}

}  // namespace
}  // namespace kse::codec_test
