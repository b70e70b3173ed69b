// Set-up of the codec encoder and the converter: sizes, parameters, fallback, settings.
#include <array>
#include <atomic>
#include <thread>

#include "encoder_fixture.h"

namespace kse::test {
namespace {

class SetupTest : public EncoderTest {
 protected:
  // Reports a 24-bit format the way the capture manager would. A format equal to the stored one
  // sets up nothing, so tests that call this repeatedly change the size each time.
  void Format(int w, int h) {
    ScreenCaptureFormat f{};
    f.wWidth = static_cast<WORD>(w);
    f.wHeight = static_cast<WORD>(h);
    f.wBitCount = 24;
    encoder_->OnCaptureFormat(&f, w * h * 3);
  }
};

// Expected codec size for a reported size. image_size is width * height * 3 / 2, for 12 bits per
// pixel: 1360 * 768 * 3 / 2 = 1566720.
struct SizeCase {
  int width, height;
  int encode_width, encode_height;
  DWORD image_size;
};

// The reported sizes are all multiples of 8, so nothing is cut and the converter's input is the
// reported size. Its output must agree with the codec's size, or the codec would get pictures of
// another format. 1600 x 1200 is scaled up to 1920 x 1080, 1400 x 1048 down to 1360 x 768, and
// 1280 x 1024 stays.
TEST_F(SetupTest, EncodeSizeOfLegacyFormats) {
  const SizeCase cases[] = {
      {2560, 1440, 1920, 1080, 3110400}, {1600, 1200, 1920, 1080, 3110400},
      {1400, 1048, 1360, 768, 1566720},  {1920, 1080, 1920, 1080, 3110400},
      {1280, 1024, 1280, 1024, 1966080},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.width);
    Format(c.width, c.height);
    const CodecCreateCall create = codec_.creates().back();
    EXPECT_EQ(create.bih.biSize, 40u);
    EXPECT_EQ(create.bih.biWidth, c.encode_width);
    EXPECT_EQ(create.bih.biHeight, c.encode_height);
    EXPECT_EQ(create.bih.biPlanes, 1);
    EXPECT_EQ(create.bih.biBitCount, 12);
    EXPECT_EQ(create.bih.biCompression, 0x30323449u);
    EXPECT_EQ(create.bih.biSizeImage, c.image_size);
    EXPECT_EQ(create.bih.biXPelsPerMeter, 0);
    EXPECT_EQ(create.bih.biClrUsed, 0u);
    const ConverterInitCall init = converters_.inits().back();
    EXPECT_EQ(init.width, c.encode_width);
    EXPECT_EQ(init.height, c.encode_height);
    EXPECT_EQ(init.bih.biWidth, c.width);
    EXPECT_EQ(init.bih.biHeight, c.height);
    EXPECT_EQ(init.bih.biSizeImage, static_cast<DWORD>(c.width * c.height * 3));
  }
}

// One combination of settings and codec failures, with the creation calls it must lead to in
// order.
struct CodecChoiceCase {
  const char* name;
  std::map<std::string, std::string> settings;
  bool fail_hd;
  bool fail_h264new;
  // Expected creation calls: id, bit rate, mode.
  std::vector<std::array<int, 3>> creates;
  bool fallback_line;
  int useqp;  // in the fallback line
  bool success;
};

TEST_F(SetupTest, CodecChoiceAndFallback) {
  // Codec id 4 is tried first, at 512000 and with the mode from screenCapHDEncMode. Id 3 follows
  // at 384000 if that fails or screenCapHD is 0. Its mode is 2 when the setting is 1, and 1 in the
  // other cases.
  const CodecChoiceCase cases[] = {
      {"hd", {}, false, false, {{4, 512000, 0}}, false, 0, true},
      {"hd fails", {}, true, false, {{4, 512000, 0}, {3, 384000, 1}}, true, 0, true},
      {"hd off", {{"screenCapHD", "0"}}, false, false, {{3, 384000, 1}}, true, 0, true},
      {"mode 1",
       {{"screenCapHDEncMode", "1"}},
       true,
       false,
       {{4, 512000, 1}, {3, 384000, 2}},
       true,
       1,
       true},
      {"mode 2",
       {{"screenCapHDEncMode", "2"}},
       true,
       false,
       {{4, 512000, 2}, {3, 384000, 1}},
       true,
       2,
       true},
      {"both fail", {}, true, true, {{4, 512000, 0}, {3, 384000, 1}}, true, 0, false},
  };
  for (const CodecChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    codec_.fail_hd = c.fail_hd;
    codec_.fail_h264new = c.fail_h264new;
    // The fake's list spans all cases, so the calls of this one start at this index. The log is
    // cleared for the same reason: some lines must be absent.
    const size_t before = codec_.creates().size();
    log_.Clear();
    EXPECT_EQ(encoder_->ResetEncoder(), c.success);
    const std::vector<CodecCreateCall> creates = codec_.creates();
    ASSERT_EQ(creates.size() - before, c.creates.size());
    for (size_t i = 0; i < c.creates.size(); ++i) {
      const CodecCreateCall& call = creates[before + i];
      EXPECT_EQ(call.id, c.creates[i][0]);
      EXPECT_EQ(call.param.nBitRate, c.creates[i][1]);
      EXPECT_EQ(call.mode, c.creates[i][2]);
      EXPECT_EQ(call.param.nThreads, 1);
      EXPECT_EQ(call.param.nFrameRate, 5);
      EXPECT_EQ(call.param.nFrameRate2, 5);
      EXPECT_EQ(call.param.nMaxKeyFrameInterval, 98);
      EXPECT_EQ(call.param.nQ, 37);
      EXPECT_EQ(call.param.nKeyFrameSeconds, 7);
    }
    // Comparing with the expected flag checks both directions: the line has to appear on a
    // fallback and must be missing without one. Switching HD off logs it too, although no HD
    // creation was tried.
    EXPECT_EQ(HasExactLine("DEBUG",
                           "CRecordCapture::InitEncoder VIDEO_CODE_HD error change to "
                           "VIDEO_CODE_H264NEW useqp=" +
                               std::to_string(c.useqp)),
              c.fallback_line);
    EXPECT_EQ(HasExactLine("DEBUG", "创建编码器失败"), !c.success);
    EXPECT_TRUE(HasExactLine("DEBUG", "共享屏幕设置比特率=384000 帧率=5"));
    // The converter is set up even when no codec could be created.
    EXPECT_EQ(converters_.live(), 1);
    EXPECT_EQ(converters_.inits().back().flag, 1);
  }
}

// A set-up fills the codec's parameters first and reads the settings afterwards. The rate of 10 is
// therefore in the log line of the first set-up, but reaches the codec only with the second.
TEST_F(SetupTest, ScreenParamOneOverridesBitRateAndFrameRate) {
  ASSERT_EQ(encoder_->StartEncode(1, 30, 15, 0, nullptr), 1);
  WriteSettings({{"screenParam", "1"}, {"screenCapBits", "777000"}, {"screenCapRate", "10"}});
  Format(640, 480);
  EXPECT_TRUE(HasExactLine("DEBUG", "共享屏幕设置比特率=777000 帧率=10"));
  CodecCreateCall first = codec_.creates().back();
  EXPECT_EQ(first.param.nFrameRate, 15) << "filled before the setting is read";
  EXPECT_EQ(first.param.nBitRate, 512000) << "the setting reaches the log line only";
  EXPECT_EQ(first.param.nQ, 30);
  Format(800, 600);
  EXPECT_EQ(codec_.creates().back().param.nFrameRate, 10);
  encoder_->EndEncode();
}

// With screenParam 2 the other two settings are ignored, and the 15 from StartEncode stays.
TEST_F(SetupTest, ScreenParamOtherThanOneLeavesTheStartRate) {
  ASSERT_EQ(encoder_->StartEncode(1, 37, 15, 0, nullptr), 1);
  WriteSettings({{"screenParam", "2"}, {"screenCapRate", "10"}, {"screenCapBits", "1"}});
  Format(640, 480);
  EXPECT_TRUE(HasExactLine("DEBUG", "共享屏幕设置比特率=384000 帧率=15"));
  // A change of the file counts at the next set-up.
  WriteSettings({{"screenParam", "1"}});
  Format(800, 600);
  // The rewritten file has no screenCapRate. The result is 5, neither the earlier setting of 10
  // nor the start rate of 15.
  EXPECT_TRUE(HasExactLine("DEBUG", "共享屏幕设置比特率=384000 帧率=5"));
  encoder_->EndEncode();
}

// A rate of 0 has no interval of 1000 / rate, so it is replaced by 1 during the set-up, before the
// pacing thread can use it.
TEST_F(SetupTest, ScreenCapRateZeroNeverStopsThePacing) {
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  WriteSettings({{"screenParam", "1"}, {"screenCapRate", "0"}});
  Format(640, 480);
  EXPECT_TRUE(HasLine("帧率无效 0"));
  EXPECT_TRUE(HasExactLine("DEBUG", "共享屏幕设置比特率=384000 帧率=1"));
  encoder_->EnableEncode(true);
  encoder_->EndEncode();  // ShareProc ran with the rate and ended
  EXPECT_TRUE(HasExactLine("DEBUG", "ShareProc线程退出"));
}

// The converter is created before the codec, so its failure ends the set-up with no codec call and
// no rate line. A codec failure, in contrast, still leaves a converter set up.
TEST_F(SetupTest, MissingConverterStopsTheSetUp) {
  converters_.fail_create = true;
  EXPECT_FALSE(encoder_->ResetEncoder());
  EXPECT_TRUE(HasExactLine("WARN", "CreateImageConverter失败"));
  EXPECT_TRUE(codec_.creates().empty());
  EXPECT_FALSE(HasLine("共享屏幕设置比特率"));
}

// With the 2020 capture object available, no converter is needed. The codec size comes from the
// screen size the object reports, cut from 1366 to 1360.
TEST_F(SetupTest, NewPathSetsUpTheCodecAloneAtTheCaptureSize) {
  capture2020_.fail_create = false;
  capture2020_.screen_width = 1366;
  capture2020_.screen_height = 768;
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  EXPECT_TRUE(encoder_->ResetEncoder());
  EXPECT_EQ(converters_.created(), 0);
  const CodecCreateCall create = codec_.creates().back();
  EXPECT_EQ(create.bih.biWidth, 1360);
  EXPECT_EQ(create.bih.biHeight, 768);
  EXPECT_EQ(create.bih.biSizeImage, 1566720u);
  codec_.fail_hd = true;
  codec_.fail_h264new = true;
  // Both codec ids fail now, while the codec of the first ResetEncoder exists. After EndEncode no
  // handle may be left over from either attempt.
  EXPECT_FALSE(encoder_->ResetEncoder());
  encoder_->EndEncode();
  EXPECT_EQ(codec_.live_handles(), 0);
}

TEST_F(SetupTest, ResetRacingAFormatChangeLeavesCodecAndConverterSetUpTogether) {
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  // The host's ResetEncoder and the manager's format reports on two threads: a 1366-wide
  // format is cut, so every report rebuilds codec and converter.
  for (int round = 0; round < 400; ++round) {
    std::atomic<int> ready{0};
    // Holds both threads until the other has arrived, spinning so that they start as close
    // together as possible. Which one gets ahead is chance, hence the many rounds.
    auto wait_for_both = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    std::thread host([&] {
      wait_for_both();
      encoder_->ResetEncoder();
    });
    wait_for_both();
    Format(1366, 768);
    // Joined before the checks: a failing ASSERT leaves the function, and destroying a thread that
    // is still joinable would end the whole program.
    host.join();
    ASSERT_EQ(codec_.live_handles(), 1) << "round " << round;
    ASSERT_EQ(converters_.live(), 1) << "round " << round;
    // Each round may create two converters, one per thread. Equal counts of creations and set-ups
    // show that neither thread replaced a converter between its creation and its set-up.
    ASSERT_EQ(converters_.inits().size(), static_cast<size_t>(converters_.created()))
        << "round " << round << ": a converter in use was never set up";
  }
  encoder_->EndEncode();
}

}  // namespace
}  // namespace kse::test
