// The share mode that the recording module is told, and the pictures it receives.
#include "encoder_fixture.h"

namespace kse::test {
namespace {

// Checks what the encoder tells an attached recorder: a mode at the start of a share, the same
// mode again when the recorder is set during one, the pictures, and -1 at the end. The tests vary
// the order of StartEncode, SetScreenRecord and EndEncode and compare the whole list of modes, so
// a missing or extra call fails like a wrong value.
class ShareModeTest : public EncoderTest {};

struct ModeCase {
  int share_mode;
  std::vector<int> at_start;    // modes the module receives at the start
  const char* set_record_line;  // extra line of SetScreenRecord, or null
};

TEST_F(ShareModeTest, ShareModeMapping) {
  // Mode and log line are expected separately: share mode 2 sends 1 but must log no desktop line,
  // and 4 sends nothing.
  const ModeCase cases[] = {
      {1, {2}, "将录制模块设置为桌面模式:SetShareMode(2)"},
      {2, {1}, nullptr},
      {3, {0}, "将录制模块设置为桌面模式:SetShareMode(0)"},
      {4, {}, nullptr},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.share_mode);
    RecordingRecorder record;
    ASSERT_EQ(encoder_->StartEncode(c.share_mode, 37, 5, 0, &record), 1);
    EXPECT_EQ(record.modes(), c.at_start);

    // Drops the lines of StartEncode, so the checks below see only what SetScreenRecord logs.
    log_.Clear();
    encoder_->SetScreenRecord(&record);
    EXPECT_TRUE(HasExactLine("DEBUG", "m_pIScreenRecord不为空"));
    // Share mode 1 gives {2} at the start, {2, 2} here and {2, 2, -1} after EndEncode; share mode
    // 4 ends with just {-1}.
    std::vector<int> expected = c.at_start;
    expected.insert(expected.end(), c.at_start.begin(), c.at_start.end());
    EXPECT_EQ(record.modes(), expected);
    if (c.set_record_line != nullptr) {
      EXPECT_TRUE(HasExactLine("DEBUG", c.set_record_line));
    } else {
      EXPECT_FALSE(HasLine("将录制模块设置为桌面模式"));
    }

    encoder_->EndEncode();
    expected.push_back(-1);
    EXPECT_EQ(record.modes(), expected);
    // record dies at the end of this pass while encoder_ lives on, so it is detached first.
    encoder_->SetScreenRecord(nullptr);
  }
}

TEST_F(ShareModeTest, ModuleWithoutRecordingStateGetsOnlyTheEnd) {
  RecordingRecorder record;
  record.record_state = 0;
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, &record), 1);
  EXPECT_TRUE(HasExactLine("DEBUG", "获取录制状态为空"));
  log_.Clear();
  encoder_->SetScreenRecord(&record);
  EXPECT_TRUE(HasExactLine("DEBUG", "获取录制状态为空"));

  ScreenCaptureFormat f{0, 64, 32, 24, 0};
  encoder_->OnCaptureFormat(&f, 64 * 32 * 3);
  std::vector<unsigned char> picture(64 * 32 * 3, 1);
  encoder_->OnCaptureFrame(picture.data());
  EXPECT_TRUE(record.picture_sizes().empty());
  EXPECT_EQ(sink_.count(), 2u) << "encoding goes on";

  encoder_->EndEncode();
  EXPECT_EQ(record.modes(), std::vector<int>({-1}));
}

TEST_F(ShareModeTest, ClearedModuleHearsNothing) {
  RecordingRecorder record;
  ASSERT_EQ(encoder_->StartEncode(2, 37, 5, 0, &record), 1);
  log_.Clear();
  encoder_->SetScreenRecord(nullptr);
  EXPECT_TRUE(log_.Lines().empty());
  // With no recorder attached the end has nobody to tell, so the list keeps only the 1 of the
  // start.
  encoder_->EndEncode();
  EXPECT_EQ(record.modes(), std::vector<int>({1}));
}

TEST_F(ShareModeTest, SetScreenRecordBeforeAnyStartSetsNoMode) {
  RecordingRecorder record;
  encoder_->SetScreenRecord(&record);
  EXPECT_TRUE(HasExactLine("DEBUG", "m_pIScreenRecord不为空"));
  EXPECT_EQ(record.state_queries(), 1);
  EXPECT_TRUE(record.modes().empty());
  encoder_->SetScreenRecord(nullptr);
}

TEST_F(ShareModeTest, DestroyingTheEncoderDuringAShareSendsNoEnd) {
  RecordingRecorder record;
  ASSERT_EQ(encoder_->StartEncode(3, 37, 5, 0, &record), 1);
  encoder_.reset();
  EXPECT_EQ(record.modes(), std::vector<int>({0}));
  EXPECT_TRUE(HasExactLine("DEBUG", "停止共享屏幕编码 1"));
  EXPECT_TRUE(HasExactLine("DEBUG", "CScreenShareEncode::~CScreenShareEncode 析构函数"));
  EXPECT_EQ(mgr_.stops(), 1);
  EXPECT_EQ(mgr_.destroyed(), 1);
}

TEST_F(ShareModeTest, FailedStartKeepsTheModeOfThatStart) {
  RecordingRecorder record;
  mgr_.initialize_result = 0;
  // The mode goes out before the manager's failure makes the start return 0. No share is running
  // afterwards, so EndEncode adds no -1.
  EXPECT_EQ(encoder_->StartEncode(1, 37, 5, 0, &record), 0);
  encoder_->EndEncode();
  EXPECT_EQ(record.modes(), std::vector<int>({2}));
  encoder_->SetScreenRecord(nullptr);
}

TEST_F(ShareModeTest, RecorderGetsEveryPictureBeforeEncoding) {
  RecordingRecorder record;
  codec_.fail_hd = true;
  codec_.fail_h264new = true;  // no codec: pictures still reach the module
  encoder_->SetDataTran(nullptr);
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, &record), 1);
  // A 24-bit row of 1366 pixels takes 4098 bytes, padded to 4100 for a multiple of 4. The module
  // gets rows cut to 1360 pixels without padding: 1360 * 8 * 3 = 32640 bytes a picture.
  ScreenCaptureFormat f{0, 1366, 8, 24, 0};
  encoder_->OnCaptureFormat(&f, 4100 * 8);
  std::vector<unsigned char> picture(4100 * 8, 1);
  encoder_->OnCaptureFrame(picture.data());
  encoder_->OnCaptureFrame(picture.data());
  EXPECT_EQ(record.picture_sizes(), std::vector<int>({1360 * 8 * 3, 1360 * 8 * 3}));
  encoder_->EndEncode();
}

}  // namespace
}  // namespace kse::test
