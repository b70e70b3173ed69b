// Streams of an independent encoder (x264 through libavcodec): those of the handle's picture
// format decode, and one of another size or sampling is refused before the decoder allocates
// anything for it, after which the handle decodes its own format again.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "KeloCodec.h"
#include "codec_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace kse::codec_test {
namespace {

// AddressSanitizer keeps freed memory in quarantine and maps shadow memory, so resident sizes
// say nothing about the decoder there: those builds check everything but the memory figures.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

constexpr size_t kMiB = size_t(1) << 20;
// Most a refused key frame may add to the process: FFmpeg's state of fixed size and its copies
// of the packet, nothing that grows with the refused picture.
constexpr size_t kRefusedFrameGrowth = 4 * kMiB;
constexpr AVPixelFormat kI420 = AV_PIX_FMT_YUV420P;

using Packets = std::vector<std::vector<uint8_t>>;

// Resident bytes of the process.
size_t ResidentBytes() {
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr)
    return 0;
  unsigned long total = 0, resident = 0;
  const int read = fscanf(statm, "%lu %lu", &total, &resident);
  fclose(statm);
  return read == 2 ? size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

// Resident bytes after the heap has returned its free pages, so that memory the code under
// measurement takes from earlier frees shows as growth.
size_t TrimmedResidentBytes() {
  malloc_trim(0);
  return ResidentBytes();
}

size_t Growth(size_t before, size_t after) {
  return after > before ? after - before : 0;
}

struct X264Stream {
  int width;
  int height;
  AVPixelFormat format;
  bool screen;  // ScreenPicture frames (8-bit 4:2:0 only); otherwise flat grey
  int frames;
  const char* params;  // x264 options beyond preset ultrafast and tune zerolatency
};

void FillPicture(const X264Stream& s, int index, AVFrame* frame) {
  if (s.screen) {
    const std::vector<uint8_t> picture = ScreenPicture(s.width, s.height, index);
    const uint8_t* plane = picture.data();
    for (int p = 0; p < 3; ++p) {
      const int w = p == 0 ? s.width : s.width / 2, h = p == 0 ? s.height : s.height / 2;
      av_image_copy_plane(frame->data[p], frame->linesize[p], plane, w, w, h);
      plane += size_t(w) * h;
    }
    return;
  }
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(s.format);
  for (int p = 0; p < av_pix_fmt_count_planes(s.format); ++p) {
    const int depth = desc->comp[p].depth;
    const int value = (p == 0 ? 100 : 128) << (depth - 8);
    const int rows = p == 0 ? s.height : AV_CEIL_RSHIFT(s.height, desc->log2_chroma_h);
    const int samples = p == 0 ? s.width : AV_CEIL_RSHIFT(s.width, desc->log2_chroma_w);
    for (int r = 0; r < rows; ++r) {
      uint8_t* row = frame->data[p] + size_t(r) * frame->linesize[p];
      for (int c = 0; c < samples; ++c) {
        if (depth > 8)
          reinterpret_cast<uint16_t*>(row)[c] = uint16_t(value);
        else
          row[c] = uint8_t(value);
      }
    }
  }
}

// Encodes the stream with x264, one thread, a key frame only at the start. Empty when x264
// refuses the settings. The encoder is gone when this returns.
Packets EncodeX264(const X264Stream& s) {
  av_log_set_level(AV_LOG_QUIET);
  Packets packets;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr)
    return packets;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  context->width = s.width;
  context->height = s.height;
  context->pix_fmt = s.format;
  context->time_base = AVRational{1, 10};
  context->gop_size = 1000;
  context->thread_count = 1;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  av_opt_set(context->priv_data, "x264-params", s.params, 0);
  frame->width = s.width;
  frame->height = s.height;
  frame->format = s.format;
  if (avcodec_open2(context, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
    for (int i = 0; i <= s.frames; ++i) {
      if (i < s.frames) {
        FillPicture(s, i, frame);
        frame->pts = i;
        if (avcodec_send_frame(context, frame) < 0)
          break;
      } else {
        avcodec_send_frame(context, nullptr);
      }
      while (avcodec_receive_packet(context, packet) == 0) {
        packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return packets;
}

// Rewrites the cropping of the parameter sets with FFmpeg's h264_metadata filter.
std::vector<uint8_t> Recrop(const std::vector<uint8_t>& in, int crop_right, int crop_bottom) {
  std::vector<uint8_t> out;
  AVBSFContext* filter = nullptr;
  if (av_bsf_alloc(av_bsf_get_by_name("h264_metadata"), &filter) < 0)
    return out;
  filter->par_in->codec_id = AV_CODEC_ID_H264;
  AVPacket* packet = av_packet_alloc();
  if (av_opt_set_int(filter->priv_data, "crop_right", crop_right, 0) == 0 &&
      av_opt_set_int(filter->priv_data, "crop_bottom", crop_bottom, 0) == 0 &&
      av_bsf_init(filter) == 0 && av_new_packet(packet, int(in.size())) == 0) {
    memcpy(packet->data, in.data(), in.size());
    if (av_bsf_send_packet(filter, packet) == 0 && av_bsf_receive_packet(filter, packet) == 0)
      out.assign(packet->data, packet->data + packet->size);
  }
  av_packet_free(&packet);
  av_bsf_free(&filter);
  return out;
}

// What FFmpeg's own decoder, without any check, makes of one packet.
struct PlainDecode {
  int pictures = 0;
  int width = 0, height = 0, coded_width = 0, coded_height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  size_t growth = 0;  // resident bytes the decoder added
};

PlainDecode DecodeWithoutChecks(const std::vector<uint8_t>& bytes) {
  PlainDecode result;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(context, codec, nullptr) == 0 &&
      av_new_packet(packet, int(bytes.size())) == 0) {
    memcpy(packet->data, bytes.data(), bytes.size());
    const size_t before = TrimmedResidentBytes();
    avcodec_send_packet(context, packet);
    avcodec_send_packet(context, nullptr);
    while (avcodec_receive_frame(context, frame) == 0) {
      ++result.pictures;
      result.width = frame->width;
      result.height = frame->height;
      result.format = AVPixelFormat(frame->format);
      av_frame_unref(frame);
    }
    result.coded_width = context->coded_width;
    result.coded_height = context->coded_height;
    result.growth = Growth(before, ResidentBytes());
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return result;
}

int DecodeInto(uint32_t decoder, const std::vector<uint8_t>& bytes, std::vector<uint8_t>* out) {
  std::vector<uint8_t> in = bytes;
  DecodeFrameParam p{};
  p.pIn = in.data();
  p.nInLen = int32_t(in.size());
  p.pOut = out->data();
  return CodecDecodeFrame(decoder, &p);
}

// The decoded picture is the encoded ScreenPicture, the right way up.
void ExpectScreenPicture(const std::vector<uint8_t>& out, int width, int height, int index) {
  const std::vector<uint8_t> in = ScreenPicture(width, height, index);
  const size_t luma = size_t(width) * height, rows8 = size_t(width) * 8;
  EXPECT_GE(Psnr(in.data(), out.data(), luma), 38.0);
  EXPECT_GE(Psnr(in.data() + luma, out.data() + luma, luma / 2), 40.0);
  EXPECT_GE(Psnr(in.data(), out.data(), rows8), 34.0);                                // top rows
  EXPECT_GE(Psnr(in.data() + luma - rows8, out.data() + luma - rows8, rows8), 34.0);  // bottom
}

// Every frame of an x264 stream of the handle's own format gives its picture at once.
struct AcceptedCase {
  const char* name;
  X264Stream stream;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) {
  *os << c.name;
}

class CodecForeignStream : public testing::TestWithParam<AcceptedCase> {};

TEST_P(CodecForeignStream, DecodesEveryFrameOfTheFormat) {
  const X264Stream& s = GetParam().stream;
  const Packets packets = EncodeX264(s);
  ASSERT_EQ(packets.size(), size_t(s.frames));
  const BITMAPINFOHEADER header = I420Header(s.width, s.height);
  uint32_t decoder = CodecCreateDecoder(0, &header);
  ASSERT_NE(decoder, 0u);
  std::vector<uint8_t> out(header.biSizeImage);
  for (int i = 0; i < s.frames; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(DecodeInto(decoder, packets[size_t(i)], &out), 1);
    ExpectScreenPicture(out, s.width, s.height, i);
  }
  CodecDestroyDecoder(&decoder);
}

const AcceptedCase kAccepted[] = {
    {"progressive", {320, 240, kI420, true, 5, "qp=18"}},
    {"full_range", {320, 240, AV_PIX_FMT_YUVJ420P, true, 5, "qp=18"}},
    // Coded 208 x 144, cropped; the width is no multiple of FFmpeg's row alignment either.
    {"partial_macroblocks", {202, 134, kI420, true, 5, "qp=18"}},
    // Macroblock pairs: coded 320 x 256, cropped.
    {"field_coded", {320, 240, kI420, true, 5, "qp=18:interlaced=1"}},
    {"sixteen_references", {320, 240, kI420, true, 20, "qp=18:ref=16"}},
    // One NAL unit per slice: far more than any encoder of the system writes.
    {"many_slices", {320, 240, kI420, true, 3, "qp=18:slices=120"}},
};

INSTANTIATE_TEST_SUITE_P(X264,
                         CodecForeignStream,
                         testing::ValuesIn(kAccepted),
                         [](const testing::TestParamInfo<AcceptedCase>& info) {
                           return std::string(info.param.name);
                         });

struct Size {
  int width, height;
};

// A key frame that the 320 x 240 handle must refuse: x264 codes a flat picture of `encoded`
// size and `format`, and its parameter sets are cropped by `crop` (right, bottom) when that is
// not 0. FFmpeg without checks shows what the packet is: a picture of the `visible` and
// `coded` size and `format`, for which it grows the process by at least `unchecked_growth`.
struct RefusedCase {
  const char* name;
  Size encoded;
  AVPixelFormat format;
  Size crop;
  Size visible;
  Size coded;
  size_t unchecked_growth;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class CodecRefusedStream : public testing::TestWithParam<RefusedCase> {};

TEST_P(CodecRefusedStream, AllocatesNothingAndTheHandleDecodesItsFormatAgain) {
  constexpr int kW = 320, kH = 240;
  const RefusedCase& c = GetParam();
  Packets refused = EncodeX264({c.encoded.width, c.encoded.height, c.format, false, 1, ""});
  if (refused.empty() && c.format != kI420)
    GTEST_SKIP() << "x264 does not encode this sampling here";
  ASSERT_EQ(refused.size(), 1u);
  if (c.crop.width != 0 || c.crop.height != 0) {
    refused[0] = Recrop(refused[0], c.crop.width, c.crop.height);
    ASSERT_FALSE(refused[0].empty());
  }
  const X264Stream good_stream{kW, kH, kI420, true, 4, "qp=18"};
  const Packets good = EncodeX264(good_stream);
  ASSERT_EQ(good.size(), 4u);

  const BITMAPINFOHEADER header = I420Header(kW, kH);
  uint32_t decoder = CodecCreateDecoder(0, &header);
  ASSERT_NE(decoder, 0u);
  std::vector<uint8_t> out(header.biSizeImage);
  // Refused on a new handle and on one that is decoding: nothing written, nothing allocated.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new handle" : "after decoding");
    std::fill(out.begin(), out.end(), uint8_t(0x5A));
    const size_t before = TrimmedResidentBytes();
    EXPECT_EQ(DecodeInto(decoder, refused[0], &out), 0);
    const size_t growth = Growth(before, ResidentBytes());
    if (kResidentSizeIsMeaningful) {
      EXPECT_LE(growth, kRefusedFrameGrowth);
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), uint8_t(0x5A)), ptrdiff_t(out.size()));
    for (size_t i = 0; i < good.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(DecodeInto(decoder, good[i], &out), 1);
      ExpectScreenPicture(out, kW, kH, int(i));
    }
  }
  CodecDestroyDecoder(&decoder);

  // The packet is what the case claims, and without the checks it costs what it claims.
  const PlainDecode plain = DecodeWithoutChecks(refused[0]);
  EXPECT_EQ(plain.pictures, 1);
  EXPECT_EQ(plain.width, c.visible.width);
  EXPECT_EQ(plain.height, c.visible.height);
  EXPECT_EQ(plain.coded_width, c.coded.width);
  EXPECT_EQ(plain.coded_height, c.coded.height);
  EXPECT_EQ(plain.format, c.format);
  if (kResidentSizeIsMeaningful) {
    EXPECT_GE(plain.growth, c.unchecked_growth);
  }
}

const RefusedCase kRefused[] = {
    {"larger_8192x4096", {8192, 4096}, kI420, {0, 0}, {8192, 4096}, {8192, 4096}, 40 * kMiB},
    // The visible picture is the handle's size, the coded one far larger.
    {"cut_from_4096x2304", {4096, 2304}, kI420, {3776, 2064}, {320, 240}, {4096, 2304}, 10 * kMiB},
    // One whole macroblock column more than the format needs.
    {"coded_one_macroblock_wider", {336, 240}, kI420, {16, 0}, {320, 240}, {336, 240}, 0},
    {"smaller", {160, 120}, kI420, {0, 0}, {160, 120}, {160, 128}, 0},
    {"chroma_444", {320, 240}, AV_PIX_FMT_YUV444P, {0, 0}, {320, 240}, {320, 240}, 0},
    {"chroma_422", {320, 240}, AV_PIX_FMT_YUV422P, {0, 0}, {320, 240}, {320, 240}, 0},
    {"ten_bit_420", {320, 240}, AV_PIX_FMT_YUV420P10LE, {0, 0}, {320, 240}, {320, 240}, 0},
};

INSTANTIATE_TEST_SUITE_P(X264,
                         CodecRefusedStream,
                         testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CodecHostilePacket, ManyTinyNalUnitsAreRefusedUnread) {
  constexpr int kW = 320, kH = 240;
  const Packets good = EncodeX264({kW, kH, kI420, true, 3, "qp=18"});
  ASSERT_EQ(good.size(), 3u);
  const BITMAPINFOHEADER header = I420Header(kW, kH);
  uint32_t decoder = CodecCreateDecoder(0, &header);
  ASSERT_NE(decoder, 0u);
  std::vector<uint8_t> out(header.biSizeImage);
  ASSERT_EQ(DecodeInto(decoder, good[0], &out), 1);
  // 1.5 MB of access unit delimiters, 5 bytes each: FFmpeg alone would keep about 4 KB for
  // each of them (more than a gigabyte) for the life of the decoder.
  std::vector<uint8_t> flood;
  for (int i = 0; i < 300000; ++i) flood.insert(flood.end(), {0x00, 0x00, 0x01, 0x09, 0x10});
  const size_t before = TrimmedResidentBytes();
  EXPECT_EQ(DecodeInto(decoder, flood, &out), 0);
  if (kResidentSizeIsMeaningful) {
    EXPECT_LE(Growth(before, ResidentBytes()), kRefusedFrameGrowth);
  }
  for (size_t i = 1; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(DecodeInto(decoder, good[i], &out), 1);
    ExpectScreenPicture(out, kW, kH, int(i));
  }
  CodecDestroyDecoder(&decoder);
}

}  // namespace
}  // namespace kse::codec_test
