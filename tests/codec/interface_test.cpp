// The codec interface rules: ids, headers, parameters, handles, key frames, the output bound.
#ifdef _WIN32
#include "testing/pe_exports.h"
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "KeloCodec.h"
#include "codec_test_util.h"

namespace kse::codec_test {
namespace {

// Calls the codec's exported C functions directly and judges them by what they return, by the
// handle variables and frame records they write to, and by the bytes they produce. The usual path
// is a header and a parameter block into a create call, the handle it returns into encode or
// prepare calls, and the address of that handle into destroy. Refusals show up as 0, so the tests
// plant marker values in the records and buffers beforehand to see whether a refused call wrote
// anything. Longer streams come from the shared EncodeSequence helper. The last test looks at the
// library's export table rather than at its behaviour.
constexpr int kW = 320, kH = 240;

TEST(CodecInterface, OnlyIdsThreeAndFourCreateEncodersAndOnlyZeroCreatesDecoders) {
  const BITMAPINFOHEADER header = I420Header(kW, kH);
  const EncodeParam param = SystemParam(10, 37, 384000);
  struct Case {
    int id;
    bool encoder;
    bool decoder;
  };
  const Case cases[] = {{0, false, true}, {1, false, false}, {2, false, false},
                        {3, true, false}, {4, true, false},  {5, false, false},
                        {-1, false, false}, {0x7fffffff, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Mode 1 is constant QP for VIDEO_CODE_HD but a rate mode for VIDEO_CODE_H264NEW; the block
    // carries a rate, so the mode cannot be what refuses an id here.
    uint32_t encoder = CodecCreateEncoder(c.id, &header, &param, 1);
    uint32_t decoder = CodecCreateDecoder(c.id, &header);
    EXPECT_EQ(encoder != 0, c.encoder);
    EXPECT_EQ(decoder != 0, c.decoder);
    // Runs for refused ids as well, where the variable holds 0, so destroying a zero handle is
    // exercised too.
    CodecDestroyEncoder(&encoder);
    CodecDestroyDecoder(&decoder);
  }
}

TEST(CodecInterface, HeadersThatAreNotAUsableI420PictureAreRefused) {
  struct Case {
    const char* name;
    // Receives a valid header and spoils one property of it, so a refusal points at that property.
    // The size cases rebuild the whole header through I420Header instead of patching one field.
    void (*change)(BITMAPINFOHEADER*);
  };
  // A 320 x 240 I420 picture takes 320 * 240 * 3 / 2 = 115200 bytes, so "one short" claims 115199.
  // The last two entries go two beyond 4096 columns or 2304 rows, not one, because an odd size
  // would be refused for its parity and prove nothing about the limit. 4096 x 2304 itself is
  // accepted in the oversized-frame test.
  const Case cases[] = {
      {"short header", [](BITMAPINFOHEADER* h) { h->biSize = 12; }},
      {"24 bits", [](BITMAPINFOHEADER* h) { h->biBitCount = 24; }},
      {"rgb", [](BITMAPINFOHEADER* h) { h->biCompression = BI_RGB; }},
      {"nv12", [](BITMAPINFOHEADER* h) { h->biCompression = MAKEFOURCC('N', 'V', '1', '2'); }},
      {"odd width", [](BITMAPINFOHEADER* h) { *h = I420Header(321, kH); }},
      {"odd height", [](BITMAPINFOHEADER* h) { *h = I420Header(kW, 239); }},
      {"zero width", [](BITMAPINFOHEADER* h) { *h = I420Header(0, kH); }},
      {"negative height", [](BITMAPINFOHEADER* h) { *h = I420Header(kW, -kH); }},
      {"image size one short", [](BITMAPINFOHEADER* h) { h->biSizeImage -= 1; }},
      {"image size zero", [](BITMAPINFOHEADER* h) { h->biSizeImage = 0; }},
      {"too wide", [](BITMAPINFOHEADER* h) { *h = I420Header(4098, 16); }},
      {"too many samples", [](BITMAPINFOHEADER* h) { *h = I420Header(4096, 2306); }},
  };
  const EncodeParam param = SystemParam(10, 37, 384000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh header for every case, otherwise the changes would pile up and later refusals would
    // mean nothing.
    BITMAPINFOHEADER header = I420Header(kW, kH);
    c.change(&header);
    // Modes 1 and 2 are the constant-QP modes of these two ids, so neither refusal can come from
    // the bit rate.
    EXPECT_EQ(CodecCreateEncoder(VIDEO_CODE_HD, &header, &param, 1), 0u);
    EXPECT_EQ(CodecCreateEncoder(VIDEO_CODE_H264NEW, &header, &param, 2), 0u);
    EXPECT_EQ(CodecCreateDecoder(0, &header), 0u);
  }
  EXPECT_EQ(CodecCreateEncoder(VIDEO_CODE_HD, nullptr, &param, 1), 0u);
  EXPECT_EQ(CodecCreateDecoder(0, nullptr), 0u);
}

TEST(CodecInterface, ParameterBlockIsChecked) {
  const BITMAPINFOHEADER header = I420Header(kW, kH);
  EXPECT_EQ(CodecCreateEncoder(VIDEO_CODE_HD, &header, nullptr, 1), 0u);
  // The bit-rate modes need a rate; the constant-QP modes do not.
  const EncodeParam no_rate = SystemParam(10, 37, 0);
  // The same block with rate 0 is refused in the rate modes (0 for VIDEO_CODE_HD, 1 for
  // VIDEO_CODE_H264NEW) and accepted just below in the constant-QP modes, so the outcome depends
  // on the mode and not on the block alone.
  EXPECT_EQ(CodecCreateEncoder(VIDEO_CODE_HD, &header, &no_rate, 0), 0u);
  EXPECT_EQ(CodecCreateEncoder(VIDEO_CODE_H264NEW, &header, &no_rate, 1), 0u);
  uint32_t qp_hd = CodecCreateEncoder(VIDEO_CODE_HD, &header, &no_rate, 1);
  uint32_t qp_new = CodecCreateEncoder(VIDEO_CODE_H264NEW, &header, &no_rate, 2);
  EXPECT_NE(qp_hd, 0u);
  EXPECT_NE(qp_new, 0u);
  CodecDestroyEncoder(&qp_hd);
  CodecDestroyEncoder(&qp_new);
  // Zero and absurd frame rates and Q values are limited, not fatal.
  const EncodeParam odd{0, 0, -5, 0, -1000, 384000, 0};
  // Both frame rates (0 and -5), the key-frame bounds and Q -1000 are out of the ordinary at once.
  // Only creation is checked, not the values they are limited to.
  uint32_t limited = CodecCreateEncoder(VIDEO_CODE_H264NEW, &header, &odd, 2);
  EXPECT_NE(limited, 0u);
  CodecDestroyEncoder(&limited);
}

TEST(CodecInterface, DestroyZeroesTheHandleAndTheHandleIsDeadAfterwards) {
  const BITMAPINFOHEADER header = I420Header(kW, kH);
  const EncodeParam param = SystemParam(10, 37, 384000);
  uint32_t encoder = CodecCreateEncoder(VIDEO_CODE_HD, &header, &param, 1);
  uint32_t decoder = CodecCreateDecoder(0, &header);
  ASSERT_NE(encoder, 0u);
  ASSERT_NE(decoder, 0u);
  // The two kinds must not share a value, or the cross-kind calls below could find a live object
  // by coincidence.
  EXPECT_NE(encoder, decoder);
  const uint32_t old_encoder = encoder, old_decoder = decoder;

  // A handle of one kind is no handle of the other.
  std::vector<uint8_t> picture = ScreenPicture(kW, kH, 0);
  std::vector<uint8_t> out(CODEC_MAX_OUTPUT_BYTES);
  // -7 is no length an encode or decode could report, so finding it afterwards shows that the
  // refused calls left nOutLen untouched.
  CodecFrameParam p{picture.data(), int32_t(picture.size()), out.data(), -7, 1};
  EXPECT_EQ(CodecEncodeFrame(decoder, &p), 0);
  EXPECT_EQ(CodecDecodeFrame(encoder, &p), 0);
  EXPECT_EQ(CodecPrepareNextFrame(decoder), 0);
  EXPECT_EQ(p.nOutLen, -7);
  EXPECT_EQ(CodecPrepareNextFrame(encoder), 1);  // before any frame too

  // Destroy takes the variable's address in order to zero it, which is why the raw values were
  // copied first: the stale-handle calls below need them.
  CodecDestroyEncoder(&encoder);
  CodecDestroyDecoder(&decoder);
  EXPECT_EQ(encoder, 0u);
  EXPECT_EQ(decoder, 0u);
  // Nothing is created between the destroy and these calls, so the old value cannot have been
  // given to a new object in the meantime.
  uint32_t stale = old_encoder;
  EXPECT_EQ(CodecEncodeFrame(stale, &p), 0);
  EXPECT_EQ(CodecPrepareNextFrame(stale), 0);
  CodecDestroyEncoder(&stale);  // a second destroy of the same value is harmless
  EXPECT_EQ(stale, 0u);
  stale = old_decoder;
  CodecDestroyDecoder(&stale);
  EXPECT_EQ(stale, 0u);
  // A null pointer and a zero value are separate cases: destroy must accept the first, and the
  // frame calls must answer 0 to the second.
  CodecDestroyEncoder(nullptr);
  CodecDestroyDecoder(nullptr);
  EXPECT_EQ(CodecEncodeFrame(0, &p), 0);
  EXPECT_EQ(CodecDecodeFrame(0, &p), 0);
  EXPECT_EQ(CodecPrepareNextFrame(0), 0);
}

TEST(CodecInterface, EncodeRefusesMismatchedPicturesAndLeavesTheRecordAlone) {
  const BITMAPINFOHEADER header = I420Header(kW, kH);
  const EncodeParam param = SystemParam(10, 37, 384000);
  uint32_t encoder = CodecCreateEncoder(VIDEO_CODE_H264NEW, &header, &param, 2);
  ASSERT_NE(encoder, 0u);
  std::vector<uint8_t> picture = ScreenPicture(kW, kH, 0);
  std::vector<uint8_t> out(CODEC_MAX_OUTPUT_BYTES, 0xA5);
  const int32_t size = int32_t(picture.size());
  struct Case {
    const char* name;
    unsigned char* in;
    int32_t in_len;
    unsigned char* out;
  };
  // The lengths are only claims, since the buffer holds 115200 bytes in every case. 640 * 480 * 3
  // / 2 = 460800 is a proper I420 length, but not for this encoder, so a check for a plausible
  // length would not be enough; it has to equal the size given at creation.
  const Case cases[] = {
      {"one byte short", picture.data(), size - 1, out.data()},
      {"one byte long", picture.data(), size + 1, out.data()},
      {"picture of another size", picture.data(), 640 * 480 * 3 / 2, out.data()},
      {"negative length", picture.data(), -size, out.data()},
      {"null picture", nullptr, size, out.data()},
      {"null output", picture.data(), size, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecFrameParam p{c.in, c.in_len, c.out, -7, 1};
    EXPECT_EQ(CodecEncodeFrame(encoder, &p), 0);
    EXPECT_EQ(p.nOutLen, -7);
    EXPECT_EQ(p.byKeyFrame, 1);
  }
  // One byte is enough here: an Annex B stream starts with a zero byte, so any frame written to
  // the buffer would have replaced the 0xA5.
  EXPECT_EQ(out[0], 0xA5);
  EXPECT_EQ(CodecEncodeFrame(encoder, nullptr), 0);
  // The handle still works, and its first frame is the key frame.
  CodecFrameParam p{picture.data(), size, out.data(), 0, 0};
  // The key-frame byte goes in as 0 and must come back as 1, which shows that the refused calls
  // did not use up the stream's first frame.
  EXPECT_EQ(CodecEncodeFrame(encoder, &p), 1);
  EXPECT_EQ(p.byKeyFrame, 1);
  CodecDestroyEncoder(&encoder);
}

// Key frames recur at min(seconds * frame rate, frame bound); the key-frame byte marks them
// and nothing else, whatever it held before the call.
TEST(CodecInterface, KeyFramesRecurAtTheIntervalOfTheParameters) {
  struct Case {
    int id, mode, fps, max_interval, seconds;
    int expected_interval;  // 0: only the first frame
  };
  // Worked through: 5 fps * 7 s = 35, below 98, gives 35; 30 * 7 = 210 is cut to 98; 10 * 1 = 10.
  // A zero switches off its own limit, so 0 seconds leaves the frame bound of 12, and two zeros
  // leave no recurrence.
  const Case cases[] = {
      {VIDEO_CODE_HD, 1, 5, 98, 7, 35},     // the system's block at 5 frames per second
      {VIDEO_CODE_H264NEW, 1, 30, 98, 7, 98},  // bounded by the frame count
      {VIDEO_CODE_H264NEW, 2, 10, 98, 1, 10},
      {VIDEO_CODE_HD, 0, 10, 12, 0, 12},     // frame bound alone
      {VIDEO_CODE_HD, 1, 10, 0, 0, 0},       // neither: one key frame only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fps " << c.fps << " max " << c.max_interval << " s "
                                    << c.seconds);
    const EncodeParam param{1, c.fps, c.fps, c.max_interval, 37, 384000, c.seconds};
    // Two intervals and two frames more: for 35 that is 72 frames, with key frames at 0, 35 and 70
    // and an ordinary one after the last. Without an interval, 82 frames must hold a single key
    // frame.
    const int count = (c.expected_interval ? c.expected_interval : 40) * 2 + 2;
    std::vector<EncodedFrame> frames = EncodeSequence(c.id, c.mode, param, 64, 48, count);
    // Must stop the test on a mismatch, because the loop indexes frames up to count.
    ASSERT_EQ(frames.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
      const bool key_expected =
          i == 0 || (c.expected_interval != 0 && i % c.expected_interval == 0);
      EXPECT_EQ(frames[i].key, key_expected) << "frame " << i;
      // Independent of the byte: an IDR slice (NAL type 5) is in the frame exactly then.
      bool has_idr = false;
      const std::vector<uint8_t>& b = frames[i].bytes;
      // Written as k + 3 < size because size() - 3 would wrap around for a very short frame. A
      // four-byte start code matches too, one position later, and H.264's emulation prevention
      // keeps 0 0 1 from occurring inside a NAL unit's payload.
      for (size_t k = 0; k + 3 < b.size(); ++k)
        if (b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1 && (b[k + 3] & 0x1f) == 5) has_idr = true;
      EXPECT_EQ(has_idr, key_expected) << "frame " << i;
    }
  }
}

TEST(CodecInterface, ConstantQpFollowsQAndIgnoresTheRateWhileTheRateModeFollowsTheRate) {
  constexpr int kFrames = 24;
  auto total = [](const std::vector<EncodedFrame>& frames) {
    size_t sum = 0;
    for (const EncodedFrame& f : frames) sum += f.bytes.size();
    return sum;
  };
  // Compares frame by frame, so the same bytes divided differently between frames would also count
  // as a difference.
  auto same_stream = [](const std::vector<EncodedFrame>& a, const std::vector<EncodedFrame>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].bytes != b[i].bytes) return false;
    return true;
  };
  // The mode numbers are shifted between the ids: constant QP is 1 for VIDEO_CODE_HD and 2 for
  // VIDEO_CODE_H264NEW, and the rate mode is the number below.
  const struct {
    int id, qp_mode, rate_mode;
  } ids[] = {{VIDEO_CODE_HD, 1, 0}, {VIDEO_CODE_H264NEW, 2, 1}};
  for (const auto& id : ids) {
    SCOPED_TRACE(id.id);
    auto fine = EncodeSequence(id.id, id.qp_mode, SystemParam(10, 30, 100000), kW, kH, kFrames);
    auto fine_other_rate =
        EncodeSequence(id.id, id.qp_mode, SystemParam(10, 30, 8000000), kW, kH, kFrames);
    auto coarse = EncodeSequence(id.id, id.qp_mode, SystemParam(10, 45, 100000), kW, kH, kFrames);
    EXPECT_TRUE(same_stream(fine, fine_other_rate));
    // The product is formed before the division, so the factor really is one and a half and not 3
    // / 2 = 1. A lower Q means finer quantisation and more bytes.
    EXPECT_GT(total(fine), total(coarse) * 3 / 2);

    auto low = EncodeSequence(id.id, id.rate_mode, SystemParam(10, 30, 15000), kW, kH, kFrames);
    auto low_other_q =
        EncodeSequence(id.id, id.rate_mode, SystemParam(10, 45, 15000), kW, kH, kFrames);
    auto high = EncodeSequence(id.id, id.rate_mode, SystemParam(10, 30, 3000000), kW, kH, kFrames);
    EXPECT_TRUE(same_stream(low, low_other_q));
    // The rates are 200 times apart, yet a quarter more bytes is enough: this checks that the size
    // follows the rate, not how closely the target is met.
    EXPECT_GT(total(high), total(low) * 5 / 4);
  }
}

// Noise needs more bytes than any screen: at 4096 x 2304 and Q 40 (QP 29) the frame would
// exceed the bound and is refused by the size check; at 320 x 240 and QP 0 OpenH264's own
// buffer overflows. Either way nothing is written, not even past the bound, nothing reaches
// stderr, and the next picture restarts the stream with a key frame.
TEST(CodecInterface, OversizedFramesAreRefusedAndTheStreamRestartsWithAKeyFrame) {
  struct Case {
    int width, height, q;
  };
  const Case cases[] = {{4096, 2304, 40}, {320, 240, 11}};
  constexpr size_t kGuard = 4096;
  // Shared by both cases and refilled with 0x5A for each, so output of the first case's flat
  // frames cannot be mistaken for a stray write in the second.
  std::vector<uint8_t> out(CODEC_MAX_OUTPUT_BYTES + kGuard);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " Q " << c.q);
    const BITMAPINFOHEADER header = I420Header(c.width, c.height);
    const EncodeParam param = SystemParam(5, c.q, 384000);
    uint32_t encoder = CodecCreateEncoder(VIDEO_CODE_H264NEW, &header, &param, 2);
    ASSERT_NE(encoder, 0u);
    std::vector<uint8_t> noise(header.biSizeImage);
    // A fixed seed gives the same noise on every run and platform, so whether the frame overflows
    // does not vary.
    std::mt19937 random(1234);
    for (uint8_t& b : noise) b = uint8_t(random());
    std::fill(out.begin(), out.end(), 0x5A);

    ::testing::internal::CaptureStderr();
    CodecFrameParam p{noise.data(), int32_t(noise.size()), out.data(), -7, 1};
    EXPECT_EQ(CodecEncodeFrame(encoder, &p), 0);
    // Reading the text also ends the capture, and gtest allows one stderr capture at a time. The
    // check before it is an EXPECT so that this line is reached even if the encode unexpectedly
    // succeeds.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p.nOutLen, -7);
    // Inside the bound one byte in 997 is sampled, while the guard area behind it is checked byte
    // by byte. ASSERT stops at the first damaged byte instead of reporting thousands.
    for (size_t i = 0; i < CODEC_MAX_OUTPUT_BYTES; i += 997) ASSERT_EQ(out[i], 0x5A) << i;
    for (size_t i = CODEC_MAX_OUTPUT_BYTES; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A) << i;

    std::vector<uint8_t> flat(header.biSizeImage, 128);
    // The key-frame byte goes in as 1 both times, so the 0 expected on the second picture has to
    // be written by the encoder.
    for (int i = 0; i < 2; ++i) {
      CodecFrameParam q{flat.data(), int32_t(flat.size()), out.data(), 0, 1};
      EXPECT_EQ(CodecEncodeFrame(encoder, &q), 1);
      EXPECT_EQ(q.byKeyFrame, i == 0 ? 1 : 0);
      EXPECT_GT(q.nOutLen, 0);
    }
    CodecDestroyEncoder(&encoder);
  }
}

#ifdef _WIN32
// Named exports at the ordinals that callers importing by ordinal use, and nothing else.
TEST(CodecInterface, LibraryExportsItsFunctionsAndHidesTheRest) {
  // Loaded with the program, which imports it.
  HMODULE library = GetModuleHandleA("KeloCodec.dll");
  // GetModuleHandleA adds no reference to the module, so there is nothing to release at the end.
  ASSERT_NE(library, nullptr);
  const struct {
    const char* name;
    WORD ordinal;
  } exports[] = {{"CodecCreateEncoder", 5}, {"CodecEncodeFrame", 7}, {"CodecDestroyEncoder", 8},
                 {"CodecCreateDecoder", 9}, {"CodecDecodeFrame", 11}, {"CodecDestroyDecoder", 12},
                 {"CodecPrepareNextFrame", 13}};
  const kse::testing::ExportTable table = kse::testing::ReadExportTable(library);
  // A PE export can have an ordinal without a name, so both counts are needed to rule out extra
  // entries.
  EXPECT_EQ(table.names.size(), 7u);
  EXPECT_EQ(table.ordinals.size(), 7u);
  for (const auto& e : exports) {
    SCOPED_TRACE(e.name);
    FARPROC by_name = GetProcAddress(library, e.name);
    EXPECT_NE(by_name, nullptr);
    // MAKEINTRESOURCEA places the ordinal in the pointer's low word, which is how GetProcAddress
    // tells an ordinal from a name.
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(e.ordinal)), by_name);
  }
  EXPECT_EQ(GetProcAddress(library, "_ZN3kse5codec15NextHandleValueEv"), nullptr);
  EXPECT_EQ(GetProcAddress(library,
                           "_ZN3kse5codec15ParseI420HeaderEPK18tagBITMAPINFOHEADERPNS0_11PictureSizeE"),
            nullptr);
}
#else
TEST(CodecInterface, LibraryExportsItsFunctionsAndHidesTheRest) {
  Dl_info info;
  // Finds the file that contains the function, so the test needs no library name or path. Unlike
  // most calls here, dladdr returns 0 on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&CodecCreateEncoder), &info), 0);
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so the symbols checked are
  // those of the copy in use. It still raises the reference count, hence the dlclose at the end.
  void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << info.dli_fname;
  for (const char* name : {"CodecCreateEncoder", "CodecEncodeFrame", "CodecDestroyEncoder",
                           "CodecCreateDecoder", "CodecDecodeFrame", "CodecDestroyDecoder",
                           "CodecPrepareNextFrame"}) {
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  EXPECT_EQ(dlsym(library, "_ZN3kse5codec15NextHandleValueEv"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN3kse5codec15ParseI420HeaderEPK18tagBITMAPINFOHEADERPNS0_11PictureSizeE"),
            nullptr);
  dlclose(library);
}
#endif

}  // namespace
}  // namespace kse::codec_test
