// Encode -> decode round trips of screen-like content, and an independent reading of the
// stream with a plain libavcodec context.
#include <gtest/gtest.h>

#include <vector>

#include "KeloCodec.h"
#include "codec_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kse::codec_test {
namespace {

// Encodes generated screen pictures, decodes the result and measures how close it comes to the
// source. The first two tests go through the codec's own decoder, one over a table of sizes and
// modes and one with several slices, where a second encode must give identical bytes. The third
// feeds the joined frames to FFmpeg's parser and decoder, so a mistake shared by the codec's two
// halves would still show. The comparisons regenerate source picture i with ScreenPicture, so they
// rely on EncodeSequence having fed the pictures in that order.
struct RoundTripCase {
  const char* name;
  int codec_id;
  int mode;
  int width;
  int height;
  int bit_rate;
  double min_psnr_y;
  double min_psnr_uv;
};

// Q 37 (the system's default) in constant-QP mode; the bit rates the system passes per id.
const RoundTripCase kRoundTrips[] = {
    {"hd_qp_1080p", VIDEO_CODE_HD, 1, 1920, 1080, 512000, 40.0, 45.0},
    {"hd_rate_1080p", VIDEO_CODE_HD, 0, 1920, 1080, 512000, 34.0, 44.0},
    {"new_qp_1080p", VIDEO_CODE_H264NEW, 2, 1920, 1080, 384000, 40.0, 45.0},
    {"new_rate_1080p", VIDEO_CODE_H264NEW, 1, 1920, 1080, 384000, 34.0, 44.0},
    {"hd_qp_1360x768", VIDEO_CODE_HD, 1, 1360, 768, 512000, 40.0, 45.0},
    {"new_rate_1360x768", VIDEO_CODE_H264NEW, 1, 1360, 768, 384000, 34.0, 44.0},
    {"hd_rate_1366x768", VIDEO_CODE_HD, 2, 1366, 768, 512000, 34.0, 44.0},
    {"new_qp_1366x768", VIDEO_CODE_H264NEW, 2, 1366, 768, 384000, 40.0, 45.0},
    {"new_qp_odd_mb_size", VIDEO_CODE_H264NEW, 2, 202, 134, 384000, 40.0, 44.0},
};

TEST(CodecRoundTrip, ScreenContentComesBackUprightAndClose) {
  constexpr int kFrames = 6;
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    const EncodeParam param = SystemParam(10, 37, c.bit_rate);
    std::vector<EncodedFrame> frames =
        EncodeSequence(c.codec_id, c.mode, param, c.width, c.height, kFrames);
    ASSERT_EQ(frames.size(), size_t(kFrames));
    EXPECT_TRUE(frames[0].key);

    const BITMAPINFOHEADER header = I420Header(c.width, c.height);
    uint32_t decoder = CodecCreateDecoder(0, &header);
    ASSERT_NE(decoder, 0u);
    const size_t luma = size_t(c.width) * c.height;
    std::vector<uint8_t> out(header.biSizeImage);
    for (int i = 0; i < kFrames; ++i) {
      SCOPED_TRACE(i);
      // Zeroed first, so nOutLen can only reach the expected size if the decoder sets it.
      DecodeFrameParam p{};
      p.pIn = frames[i].bytes.data();
      p.nInLen = int32_t(frames[i].bytes.size());
      p.pOut = out.data();
      p.byKeyFrame = frames[i].key ? 1 : 0;
      ASSERT_EQ(CodecDecodeFrame(decoder, &p), 1);
      EXPECT_EQ(p.nOutLen, int32_t(header.biSizeImage));
      const std::vector<uint8_t> in = ScreenPicture(c.width, c.height, i);
      EXPECT_GE(Psnr(in.data(), out.data(), luma), c.min_psnr_y);
      // Cb and Cr are measured together: they follow the luma plane directly and hold a quarter of
      // its samples each, so 1920 x 1080 has 2073600 luma and 1036800 chroma bytes.
      EXPECT_GE(Psnr(in.data() + luma, out.data() + luma, luma / 2), c.min_psnr_uv);
      // Orientation: the first and the last rows come back where they were.
      const double top = Psnr(in.data(), out.data(), size_t(c.width) * 8);
      // The last eight rows begin eight widths before the end of the luma plane, at 2073600 -
      // 15360 = 2058240 for 1920 x 1080. Measuring narrow bands exposes damage at an edge that the
      // average over the whole plane could hide.
      const double bottom = Psnr(in.data() + luma - size_t(c.width) * 8,
                                 out.data() + luma - size_t(c.width) * 8, size_t(c.width) * 8);
      EXPECT_GE(top, 30.0);
      EXPECT_GE(bottom, 30.0);
    }
    CodecDestroyDecoder(&decoder);
  }
}

// Slices on several threads: the stream decodes, and it does not depend on the timing.
TEST(CodecRoundTrip, SlicedEncodingRoundTripsAndIsDeterministic) {
  constexpr int kWidth = 640, kHeight = 360, kFrames = 4;
  for (int id : {VIDEO_CODE_HD, VIDEO_CODE_H264NEW}) {
    SCOPED_TRACE(id);
    const EncodeParam param{4, 10, 10, 98, 37, 512000, 7};
    // Constant QP for either id, so rate control has no part in the comparison of the two runs.
    const int mode = id == VIDEO_CODE_HD ? 1 : 2;
    std::vector<EncodedFrame> first = EncodeSequence(id, mode, param, kWidth, kHeight, kFrames);
    std::vector<EncodedFrame> second = EncodeSequence(id, mode, param, kWidth, kHeight, kFrames);
    ASSERT_EQ(first.size(), size_t(kFrames));
    ASSERT_EQ(second.size(), size_t(kFrames));
    const BITMAPINFOHEADER header = I420Header(kWidth, kHeight);
    uint32_t decoder = CodecCreateDecoder(0, &header);
    std::vector<uint8_t> out(header.biSizeImage);
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(first[i].bytes, second[i].bytes) << "frame " << i;
      // The key-frame byte is 0 even for the first frame, so decoding must not depend on the
      // caller marking key frames. Decoding one run is enough, as the other has just been compared
      // byte for byte.
      DecodeFrameParam p{first[i].bytes.data(), int32_t(first[i].bytes.size()), out.data(), 0, 0};
      ASSERT_EQ(CodecDecodeFrame(decoder, &p), 1);
      const std::vector<uint8_t> in = ScreenPicture(kWidth, kHeight, i);
      EXPECT_GE(Psnr(in.data(), out.data(), size_t(kWidth) * kHeight), 40.0);
    }
    CodecDestroyDecoder(&decoder);
  }
}

// Splits the concatenated output with FFmpeg's H.264 parser and decodes it with a context of
// the test's own: the stream is standard Annex B H.264 of the documented profile.
struct StreamCase {
  int codec_id;
  int mode;
  int expected_profile;
};

TEST(CodecRoundTrip, OutputIsAStandardH264StreamOfTheDocumentedProfile) {
  const StreamCase cases[] = {
      {VIDEO_CODE_HD, 1, FF_PROFILE_H264_MAIN},
      {VIDEO_CODE_H264NEW, 2, FF_PROFILE_H264_CONSTRAINED_BASELINE},
  };
  constexpr int kWidth = 320, kHeight = 240, kFrames = 5;
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.codec_id);
    std::vector<EncodedFrame> frames =
        EncodeSequence(c.codec_id, c.mode, SystemParam(10, 37, 384000), kWidth, kHeight, kFrames);
    ASSERT_EQ(frames.size(), size_t(kFrames));
    std::vector<uint8_t> stream;
    for (const EncodedFrame& f : frames) stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
    // FFmpeg's bitstream readers may read past the end of their input and require this many zeroed
    // bytes there. They are not part of the stream, so the length passed to the parser leaves them
    // out.
    stream.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    ASSERT_NE(parser, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();

    int pictures = 0, key_pictures = 0;
    // Takes every picture the decoder has ready and compares it with the source of the same
    // running number, so a lost or reordered picture would be measured against the wrong source.
    // The loop ends when the decoder wants more input or has finished.
    auto drain = [&] {
      while (avcodec_receive_frame(context, frame) == 0) {
        EXPECT_EQ(frame->width, kWidth);
        EXPECT_EQ(frame->height, kHeight);
        EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
        const std::vector<uint8_t> in = ScreenPicture(kWidth, kHeight, pictures);
        double squared = 0;
        for (int r = 0; r < kHeight; ++r)
          for (int x = 0; x < kWidth; ++x) {
            // Decoder rows are linesize apart, which can be more than the width because of
            // alignment, while the source rows are packed.
            const int d = int(frame->data[0][r * frame->linesize[0] + x]) - in[r * kWidth + x];
            squared += d * d;
          }
        // A mean squared error of 10 corresponds to about 38 dB (10 * log10(255 * 255 / 10)).
        EXPECT_LT(squared / (kWidth * kHeight), 10.0) << "picture " << pictures;
        if (frame->key_frame) ++key_pictures;
        ++pictures;
      }
    };
    const uint8_t* data = stream.data();
    int left = int(stream.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    while (left > 0) {
      uint8_t* unit = nullptr;
      int unit_size = 0;
      const int used = av_parser_parse2(parser, context, &unit, &unit_size, data, left,
                                        AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      // Without progress the loop would never end, so a parser that consumes nothing fails the
      // test.
      ASSERT_GT(used, 0);
      data += used;
      left -= used;
      // The parser recognises the end of a picture by the start of the next, so a call may consume
      // input and return no unit yet.
      if (unit_size > 0) {
        // The packet only borrows the parser's memory, which is valid until the next parse call;
        // it is sent before that, and av_packet_free does not release it.
        packet->data = unit;
        packet->size = unit_size;
        ASSERT_EQ(avcodec_send_packet(context, packet), 0);
        drain();
      }
    }
    uint8_t* unit = nullptr;
    int unit_size = 0;
    // An empty input tells the parser that nothing follows, which releases the last picture it was
    // still holding.
    av_parser_parse2(parser, context, &unit, &unit_size, nullptr, 0, AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    if (unit_size > 0) {
      packet->data = unit;
      packet->size = unit_size;
      ASSERT_EQ(avcodec_send_packet(context, packet), 0);
    }
    // A null packet puts the decoder into draining, so pictures it held back for output order are
    // delivered and counted too.
    avcodec_send_packet(context, nullptr);
    drain();
    EXPECT_EQ(pictures, kFrames);
    EXPECT_EQ(key_pictures, 1);
    // Checked after decoding because the profile is taken from the stream's parameter sets. FFmpeg
    // keeps the constraint flag in this value, so plain Baseline would not equal Constrained
    // Baseline.
    EXPECT_EQ(context->profile, c.expected_profile);

    av_frame_free(&frame);
    av_packet_free(&packet);
    av_parser_close(parser);
    avcodec_free_context(&context);
  }
}

}  // namespace
}  // namespace kse::codec_test
