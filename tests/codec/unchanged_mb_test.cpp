// The unchanged-macroblock mode of the encoder (our OpenH264 patch): the work of a P frame
// follows the macroblocks that changed, and the stream must be byte for byte the one the
// encoder writes without the mode. The encoder without it is the oracle; the sequences mix
// still screens, typing, a moving window, scrolling, chroma-only changes and repeats, at a
// size with partial macroblocks on the right and at the bottom.
#include <gtest/gtest.h>
#include <string.h>
#include <wels/codec_api.h>

#include <cstdlib>
#include <vector>

#include "codec_test_util.h"

namespace kse::codec_test {
namespace {

constexpr int kWidth = 344;   // 21.5 macroblocks
constexpr int kHeight = 232;  // 14.5 macroblocks
constexpr int kFrames = 48;

void DiscardTrace(void*, int, const char*) {}

void FillBlock(std::vector<uint8_t>& picture,
               int plane,
               int x0,
               int y0,
               int w,
               int h,
               uint8_t value) {
  const int pw = plane == 0 ? kWidth : kWidth / 2, ph = plane == 0 ? kHeight : kHeight / 2;
  const size_t offset = plane == 0 ? 0 : size_t(kWidth) * kHeight * (plane == 1 ? 4 : 5) / 4;
  for (int y = y0; y < y0 + h && y < ph; ++y)
    for (int x = x0; x < x0 + w && x < pw; ++x)
      picture[offset + size_t(y) * pw + x] = value;
}

// Frame f of the sequence: characters are typed on a still desktop (each frame one more), a
// window appears and moves, the desktop scrolls for a few frames, a chroma-only mark blinks,
// some frames repeat their predecessor exactly, and the partial macroblocks of the last column
// and row change now and then.
std::vector<uint8_t> SequencePicture(int f) {
  const int scroll = f < 20 ? 0 : f < 26 ? f - 19 : 6;
  std::vector<uint8_t> p = ScreenPicture(kWidth, kHeight, scroll);
  const int typed = f % 9 == 8 ? f - 1 : f;  // a repeat now and then
  for (int c = 0; c < typed; ++c)
    FillBlock(p, 0, 24 + (c % 30) * 9, 40 + (c / 30) * 18, 6, 12, uint8_t(20 + (c * 37) % 60));
  if (f >= 10 && f < 20)
    FillBlock(p, 0, 40 + (f - 10) * 5, 120 + (f % 3), 64, 48, 210);
  if ((f / 3) % 2 == 1)
    FillBlock(p, 1, 90, 30, 8, 8, 200);  // Cb only
  if ((f / 5) % 2 == 1)
    FillBlock(p, 2, 20, 90, 4, 4, 40);  // Cr only
  if (f % 7 == 3)
    FillBlock(p, 0, kWidth - 6, kHeight - 5, 6, 5, 255);  // bottom right corner
  return p;
}

struct Mode {
  const char* name;
  bool cabac;
  bool constant_qp;
  int threads;
  int loop_filter_idc = 1;  // iLoopFilterDisableIdc: 1 off (as the codec sets it), 0 on
};

// The frames of the whole sequence, with or without the mode; prepare: with the mode, the next
// frame's preparation asked for between frames. With mode_result, the mode option's result is
// stored there and a refusal does not stop the sequence (the encoder goes on without it).
std::vector<std::vector<uint8_t>> EncodeWith(const Mode& mode,
                                             bool unchanged_mb_skip,
                                             bool prepare = false,
                                             int* mode_result = nullptr) {
  std::vector<std::vector<uint8_t>> stream;
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr)
    return stream;
  SEncParamExt p;
  memset(&p, 0, sizeof(p));
  encoder->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = kWidth;
  p.iPicHeight = kHeight;
  p.fMaxFrameRate = 10;
  p.iRCMode = mode.constant_qp ? RC_OFF_MODE : RC_BITRATE_MODE;
  p.iTargetBitrate = mode.constant_qp ? 0 : 200000;
  if (mode.constant_qp)
    p.iMinQp = p.iMaxQp = 26;
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 30;
  p.iEntropyCodingModeFlag = mode.cabac ? 1 : 0;
  p.iLoopFilterDisableIdc = mode.loop_filter_idc;
  p.iMultipleThreadIdc = (unsigned short)mode.threads;
  p.bUseLoadBalancing = false;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = kWidth;
  layer.iVideoHeight = kHeight;
  layer.fFrameRate = 10;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.iDLayerQp = 26;
  layer.uiProfileIdc = mode.cabac ? PRO_MAIN : PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = mode.threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = unsigned(mode.threads);
  int trace_level = WELS_LOG_ERROR;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
  WelsTraceCallback trace = &DiscardTrace;
  encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &trace);
  int format = videoFormatI420;
  bool ok = encoder->InitializeExt(&p) == cmResultSuccess &&
            encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format) == cmResultSuccess;
  if (ok) {
    const int result = encoder->SetOption(ENCODER_OPTION_UNCHANGED_MB_SKIP, &unchanged_mb_skip);
    if (mode_result != nullptr)
      *mode_result = result;
    else
      ok = result == cmResultSuccess;
  }
  for (int f = 0; ok && f < kFrames; ++f) {
    std::vector<uint8_t> picture = SequencePicture(f);
    SSourcePicture source;
    memset(&source, 0, sizeof(source));
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = kWidth;
    source.iPicHeight = kHeight;
    source.iStride[0] = kWidth;
    source.iStride[1] = source.iStride[2] = kWidth / 2;
    source.pData[0] = picture.data();
    source.pData[1] = picture.data() + kWidth * kHeight;
    source.pData[2] = source.pData[1] + kWidth * kHeight / 4;
    source.uiTimeStamp = f * 100;
    SFrameBSInfo info;
    memset(&info, 0, sizeof(info));
    ok = encoder->EncodeFrame(&source, &info) == cmResultSuccess;
    std::vector<uint8_t> frame(1, uint8_t(info.eFrameType));
    for (int l = 0; ok && l < info.iLayerNum; ++l) {
      int bytes = 0;
      for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n)
        bytes += info.sLayerInfo[l].pNalLengthInByte[n];
      frame.insert(frame.end(), info.sLayerInfo[l].pBsBuf, info.sLayerInfo[l].pBsBuf + bytes);
    }
    stream.push_back(frame);
    int unused = 0;
    if (ok && prepare)
      ok = encoder->SetOption(ENCODER_OPTION_PREPARE_NEXT_FRAME, &unused) == cmResultSuccess;
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  if (!ok)
    stream.clear();
  return stream;
}

class UnchangedMbModeTest : public ::testing::TestWithParam<Mode> {};

TEST_P(UnchangedMbModeTest, WritesTheStreamOfTheOrdinaryEncoder) {
  const std::vector<std::vector<uint8_t>> ordinary = EncodeWith(GetParam(), false);
  const std::vector<std::vector<uint8_t>> followed = EncodeWith(GetParam(), true);
  const std::vector<std::vector<uint8_t>> prepared = EncodeWith(GetParam(), true, true);
  ASSERT_EQ(ordinary.size(), size_t(kFrames)) << "the ordinary encoder failed";
  ASSERT_EQ(followed.size(), ordinary.size());
  ASSERT_EQ(prepared.size(), ordinary.size());
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_EQ(followed[f], ordinary[f]) << "frame " << f;
    ASSERT_EQ(prepared[f], ordinary[f]) << "frame " << f << ", prepared between frames";
  }
}

// The direct skip and the feature index's update follow what each macroblock's own coding
// changed in the reconstruction; the loop filter changes pixels across macroblock edges
// besides. With it on the mode is refused, and the encoder goes on as the ordinary one.
struct LoopFilterCase {
  const char* name;
  int loop_filter_idc;
  bool mode_taken;
};

class UnchangedMbLoopFilterTest : public ::testing::TestWithParam<LoopFilterCase> {};

TEST_P(UnchangedMbLoopFilterTest, ModeIsTakenOnlyWithTheLoopFilterOff) {
  Mode mode{"cavlc_qp", false, true, 1};
  mode.loop_filter_idc = GetParam().loop_filter_idc;
  int result = cmResultSuccess + 1;
  const std::vector<std::vector<uint8_t>> asked = EncodeWith(mode, true, false, &result);
  const std::vector<std::vector<uint8_t>> ordinary = EncodeWith(mode, false);
  EXPECT_EQ(result, GetParam().mode_taken ? int(cmResultSuccess) : int(cmInitParaError));
  ASSERT_EQ(ordinary.size(), size_t(kFrames)) << "the ordinary encoder failed";
  ASSERT_EQ(asked.size(), ordinary.size());
  for (int f = 0; f < kFrames; ++f)
    ASSERT_EQ(asked[f], ordinary[f]) << "frame " << f;
}

INSTANTIATE_TEST_SUITE_P(LoopFilter,
                         UnchangedMbLoopFilterTest,
                         ::testing::Values(LoopFilterCase{"on", 0, false},
                                           LoopFilterCase{"on_inside_slices", 2, false},
                                           LoopFilterCase{"off", 1, true}),
                         [](const ::testing::TestParamInfo<LoopFilterCase>& info) {
                           return info.param.name;
                         });

// Through the codec's exports: after a still screen, a change in one macroblock (in luma, in
// only one chroma plane, in the partial last column or row) is in the decoded picture. A
// change map that skipped it would leave the old pixels there.
struct ChangeCase {
  const char* name;
  int plane;
  int x, y, w, h;  // in the plane's samples
  uint8_t value;
};

class ChangedMacroblockTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedMacroblockTest, DecodedPictureShowsTheChange) {
  const ChangeCase& c = GetParam();
  const BITMAPINFOHEADER header = I420Header(kWidth, kHeight);
  const EncodeParam param = SystemParam(10, 37, 512000);
  uint32_t encoder = CodecCreateEncoder(VIDEO_CODE_HD, &header, &param, CODEC_HD_MODE_CONSTANT_QP);
  uint32_t decoder = CodecCreateDecoder(0, &header);
  ASSERT_NE(encoder, 0u);
  ASSERT_NE(decoder, 0u);
  const size_t bytes = size_t(kWidth) * kHeight * 3 / 2;
  std::vector<uint8_t> still(bytes, 128);  // flat grey: coded almost exactly
  std::vector<uint8_t> changed = still;
  FillBlock(changed, c.plane, c.x, c.y, c.w, c.h, c.value);
  std::vector<uint8_t> packet(CODEC_MAX_OUTPUT_BYTES), decoded(bytes);
  for (int f = 0; f < 8; ++f) {
    std::vector<uint8_t>& in = f < 6 ? still : changed;  // the change stays for two frames
    EncodeFrameParam e{in.data(), int32_t(bytes), packet.data(), 0, 1};
    ASSERT_EQ(CodecEncodeFrame(encoder, &e), 1);
    DecodeFrameParam d{packet.data(), e.nOutLen, decoded.data(), 0, e.byKeyFrame};
    ASSERT_EQ(CodecDecodeFrame(decoder, &d), 1) << "frame " << f;
    if (f < 6)
      continue;
    const int pw = c.plane == 0 ? kWidth : kWidth / 2;
    const size_t offset = c.plane == 0 ? 0 : size_t(kWidth) * kHeight * (c.plane == 1 ? 4 : 5) / 4;
    for (int y = c.y; y < c.y + c.h; ++y)
      for (int x = c.x; x < c.x + c.w; ++x)
        // quantisation keeps it far nearer the new value than the old one
        ASSERT_NEAR(int(decoded[offset + size_t(y) * pw + x]), int(c.value),
                    std::abs(int(c.value) - 128) / 3)
            << "frame " << f << " plane " << c.plane << " at " << x << "," << y;
  }
  CodecDestroyEncoder(&encoder);
  CodecDestroyDecoder(&decoder);
}

INSTANTIATE_TEST_SUITE_P(
    Changes,
    ChangedMacroblockTest,
    ::testing::Values(ChangeCase{"luma_first_mb", 0, 0, 0, 8, 8, 40},
                      ChangeCase{"luma_middle", 0, 165, 101, 6, 5, 220},
                      ChangeCase{"cb_only", 1, 60, 40, 8, 8, 180},
                      ChangeCase{"cr_only", 2, 61, 41, 4, 4, 60},
                      ChangeCase{"partial_last_column", 0, kWidth - 8, 50, 8, 8, 30},
                      ChangeCase{"partial_last_row", 0, 100, kHeight - 8, 8, 8, 230},
                      ChangeCase{"chroma_of_partial_corner", 1, kWidth / 2 - 4, kHeight / 2 - 4, 4,
                                 4, 200}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// A refinement asked for (CODEC_REFINE_FRAME) of the picture shown last brings it to about
// 50 dB as a P frame, in both rate modes; asked for a picture that differs, the frame is an
// ordinary one.
struct RefineCase {
  const char* name;
  int mode;
};

class RefinementTest : public ::testing::TestWithParam<RefineCase> {};

TEST_P(RefinementTest, StillPictureComesOutCrisp) {
  const BITMAPINFOHEADER header = I420Header(kWidth, kHeight);
  const EncodeParam param = SystemParam(10, 37, 512000);
  uint32_t encoder = CodecCreateEncoder(VIDEO_CODE_HD, &header, &param, GetParam().mode);
  uint32_t decoder = CodecCreateDecoder(0, &header);
  ASSERT_NE(encoder, 0u);
  ASSERT_NE(decoder, 0u);
  const size_t luma = size_t(kWidth) * kHeight, bytes = luma * 3 / 2;
  std::vector<uint8_t> packet(CODEC_MAX_OUTPUT_BYTES), decoded(bytes);
  struct Step {
    int frame;
    unsigned char key_byte;
  } steps[] = {
      {0, 1}, {4, 1}, {9, 1}, {12, 1}, {12, CODEC_REFINE_FRAME}, {12, 1}, {20, CODEC_REFINE_FRAME}};
  double psnr[7] = {};
  int out_len[7] = {};
  for (int i = 0; i < 7; ++i) {
    std::vector<uint8_t> picture = SequencePicture(steps[i].frame);
    EncodeFrameParam e{picture.data(), int32_t(bytes), packet.data(), 0, steps[i].key_byte};
    ASSERT_EQ(CodecEncodeFrame(encoder, &e), 1);
    if (i > 0) {
      EXPECT_EQ(e.byKeyFrame, 0) << "step " << i;
    }
    out_len[i] = e.nOutLen;
    DecodeFrameParam d{packet.data(), e.nOutLen, decoded.data(), 0, e.byKeyFrame};
    ASSERT_EQ(CodecDecodeFrame(decoder, &d), 1);
    psnr[i] = Psnr(picture.data(), decoded.data(), luma);
  }
  EXPECT_LT(psnr[3], 48.0) << "the ordinary quality leaves room";
  EXPECT_GE(psnr[4], 50.0) << "the refinement";
  EXPECT_GE(psnr[5], psnr[4] - 0.01) << "the next picture keeps it";
  EXPECT_LT(out_len[5], 200) << "and costs nothing more";
  EXPECT_LT(psnr[6], 48.0) << "a refinement asked for a changed picture is an ordinary frame";
  CodecDestroyEncoder(&encoder);
  CodecDestroyDecoder(&decoder);
}

INSTANTIATE_TEST_SUITE_P(RateModes,
                         RefinementTest,
                         ::testing::Values(RefineCase{"rate", 0},
                                           RefineCase{"constant_qp", CODEC_HD_MODE_CONSTANT_QP}),
                         [](const ::testing::TestParamInfo<RefineCase>& info) {
                           return info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Modes,
                         UnchangedMbModeTest,
                         ::testing::Values(Mode{"cabac_qp", true, true, 1},
                                           Mode{"cabac_rate", true, false, 1},
                                           Mode{"cavlc_qp", false, true, 1},
                                           Mode{"cavlc_rate", false, false, 1},
                                           Mode{"cabac_qp_slices", true, true, 3}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace kse::codec_test
