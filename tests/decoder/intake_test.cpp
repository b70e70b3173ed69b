// Packet intake and the control operations of CScreenBrowseDecode on the GDI path, with the
// codec and converter faked and a headless memory window as the host window.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decoder/ScreenBrowseDecode.h"
#include "decoder_test_util.h"
#include "fake_media.h"
#include "testing/log_capture.h"

namespace kse::testing {
namespace {

// Sends hand-built format and frame packets to one decoder and checks what comes out: the counts
// and last arguments the faked codec and converter keep, the messages and pixels of the window,
// the callback's calls and the log lines. A test starts with a window and a callback bound but no
// format, so frames are decoded only after it has sent one. The fakes count across a whole test,
// which is why the table-driven loops compare with values read just before the packet under test.
// Grey fill marks pixels nobody has painted since.
constexpr int kW = 64;
constexpr int kH = 32;

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.ok());
    // This must come before the first format: the DirectDraw set-up then fails and the decoder
    // stays on GDI. The switch lies outside the fixture, so TearDown turns it back.
    SetDirectDrawUnavailable(true);
    // The colours PictureShown looks for come from this converter picture; the payload bytes given
    // to the faked codec have no influence on them.
    converters_.set_rgb_picture(MakePictureDib(kW, kH, 32));
    window_.Fill(kGray);
    decoder_ = std::make_unique<CScreenBrowseDecode>();
    ASSERT_EQ(decoder_->BeginBrowseDecode(window_.hwnd()), 1);
    decoder_->SetBrowseCallback(&callback_);
  }
  void TearDown() override {
    // Destroyed by hand while the window, the fakes and the callback still exist, since ending the
    // stream releases the codec and the converter.
    decoder_.reset();
    SetDirectDrawUnavailable(false);
  }

  // The defaults give the same record on each call, so a second plain call is a repeat; a test
  // that needs a new format changes one argument, usually the frame rate.
  void FeedFormat(uint16_t fps = 5, int32_t q = 26, uint8_t reserved = 0) {
    Feed(decoder_.get(), FormatPacketBytes(kW, kH, 32, fps, q, reserved));
  }
  void FeedFrame(uint32_t key, const std::vector<uint8_t>& payload = {0xAB, 0xCD, 0xEF}) {
    Feed(decoder_.get(), FramePacketBytes(key, payload));
  }
  // The picture is shown 1:1 at (0, 0) in a window of its own size: its top-left block.
  bool PictureShown() const { return window_.Pixel(0, 0) == kCornerTopLeft; }

  LogCapture log_;
  MemoryWindow window_{kW, kH};
  FakeCodec codec_;
  FakeConverters converters_;
  RecordingCallback callback_;
  std::unique_ptr<CScreenBrowseDecode> decoder_;
};

TEST_F(IntakeTest, FramesBeforeAnyFormatAreDroppedWithoutTrace) {
  // Removes the lines written by SetUp's constructor and BeginBrowseDecode calls, so an empty log
  // afterwards speaks for the frames alone.
  log_.Clear();
  FeedFrame(1);
  FeedFrame(0);
  EXPECT_EQ(codec_.decodes(), 0);
  EXPECT_TRUE(callback_.calls().empty());
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(window_.Pixel(kW / 2, kH / 2), kGray);
}

TEST_F(IntakeTest, FormatSetsUpDecoderAndConverterAndAnnouncesTheSize) {
  FeedFormat();
  ASSERT_EQ(codec_.creates(), 1);
  const BITMAPINFOHEADER bih = codec_.last_create_header();
  EXPECT_EQ(bih.biSize, 40u);
  EXPECT_EQ(bih.biWidth, 64);
  EXPECT_EQ(bih.biHeight, 32);
  EXPECT_EQ(bih.biPlanes, 1);
  EXPECT_EQ(bih.biBitCount, 12);
  // The FOURCC of I420: the bytes 0x49 0x34 0x32 0x30 in memory order, read as a little-endian
  // number.
  EXPECT_EQ(bih.biCompression, 0x30323449u);
  // 12 bits a pixel: 64 * 32 * 12 / 8 = 3072 bytes.
  EXPECT_EQ(bih.biSizeImage, 3072u);

  ASSERT_EQ(converters_.inits(), 1);
  const BITMAPINFOHEADER show = converters_.last_init_header();
  EXPECT_EQ(show.biWidth, 64);
  EXPECT_EQ(show.biHeight, 32);
  EXPECT_EQ(show.biBitCount, 32);
  EXPECT_EQ(show.biCompression, 0u);
  // The shown picture has 4 bytes a pixel: 64 * 32 * 4 = 8192.
  EXPECT_EQ(show.biSizeImage, 8192u);
  EXPECT_EQ(converters_.last_init_width(), 64);
  EXPECT_EQ(converters_.last_init_height(), 32);

  const auto messages = window_.messages();
  ASSERT_EQ(messages.size(), 1u);
  // The number is written out, so redefining the message makes this fail. Width travels in wparam,
  // height in lparam.
  EXPECT_EQ(messages[0].msg, 1134u);
  EXPECT_EQ(messages[0].wparam, 64u);
  EXPECT_EQ(messages[0].lparam, 32);
  // Nothing is painted before the first frame.
  EXPECT_EQ(window_.Pixel(0, 0), kGray);

  FeedFrame(1);
  EXPECT_EQ(codec_.decodes(), 1);
  EXPECT_EQ(codec_.last_decode_key_frame(), 1);
  // The codec gets the payload alone, without the packet's header.
  EXPECT_EQ(codec_.last_decode_input(), (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
  EXPECT_TRUE(PictureShown());
}

TEST_F(IntakeTest, EveryDifferenceInTheRecordRebuildsAndEqualRecordsChangeNothing) {
  struct Case {
    const char* name;
    uint16_t fps;
    int32_t q;
    uint8_t reserved;
    bool rebuilds;
  } cases[] = {
      {"same record", 5, 26, 0, false},
      {"frame rate only", 6, 26, 0, true},
      {"Q only", 5, 27, 0, true},
      {"reserved byte only", 5, 26, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ending the browse forgets the previous case's format. Without it the base format below could
    // equal the record in use and set nothing up.
    decoder_->EndBrowseDecode();
    decoder_->BeginBrowseDecode(window_.hwnd());
    FeedFormat(5, 26, 0);
    const int creates = codec_.creates();
    const int destroys = codec_.destroys();
    const int converter_creates = converters_.creates();
    const int converter_releases = converters_.releases();
    const size_t messages = window_.messages().size();

    FeedFormat(c.fps, c.q, c.reserved);
    // A changed record replaces the stream: one create and one destroy each for codec and
    // converter, and one more size message. With "Q only", 26 becomes 27 and each count rises by
    // 1; live decoders stay at 1 because the old one goes.
    const int extra = c.rebuilds ? 1 : 0;
    EXPECT_EQ(codec_.creates(), creates + extra);
    EXPECT_EQ(codec_.destroys(), destroys + extra);
    EXPECT_EQ(converters_.creates(), converter_creates + extra);
    EXPECT_EQ(converters_.releases(), converter_releases + extra);
    EXPECT_EQ(window_.messages().size(), messages + extra);
    EXPECT_EQ(codec_.live_decoders(), 1);
  }
}

// The key-frame field alone decides what follows a failure, whether the codec rejects, the codec
// throws or the converter throws. A failed key frame asks for another and paints nothing; a failed
// non-key frame repaints. 0x100 has a zero low byte and is handled like 0.
TEST_F(IntakeTest, FailedDecodesAskForKeyFramesOrRepaintTheLastPicture) {
  struct Case {
    const char* name;
    bool codec_fails;
    bool codec_throws;
    bool converter_throws;
    uint32_t key_frame;
    bool requests;
    bool repaints;
  } cases[] = {
      {"rejected key frame", true, false, false, 1, true, false},
      {"rejected frame with only a high key-frame byte", true, false, false, 0x100, false, true},
      {"rejected non-key frame", true, false, false, 0, false, true},
      {"throwing codec, key frame", false, true, false, 1, true, false},
      {"throwing codec, non-key frame", false, true, false, 0, false, true},
      {"throwing converter, key frame", false, false, true, 1, true, false},
      {"throwing converter, non-key frame", false, false, true, 0, false, true},
  };
  FeedFormat();
  // One good frame first, so that there is a converted picture to repaint.
  FeedFrame(1);
  ASSERT_TRUE(PictureShown());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the picture of the previous step; otherwise it would pass for a repaint.
    window_.Fill(kGray);
    const size_t requests = callback_.calls().size();
    // All three switches are set in each round, so no failure leaks into the next case.
    codec_.set_decode_result(c.codec_fails ? 0 : 1);
    codec_.set_decode_throws(c.codec_throws);
    converters_.set_convert_throws(c.converter_throws);

    FeedFrame(c.key_frame);

    const auto calls = callback_.calls();
    // Must stop the test on a mismatch, because calls.back() needs at least one call.
    ASSERT_EQ(calls.size(), requests + (c.requests ? 1 : 0));
    if (c.requests) {
      EXPECT_EQ(calls.back().bytes, (std::vector<uint8_t>{0x31, 0x32, 0x33, 0x34, 0x00}));
      // The length counts the closing zero byte too.
      EXPECT_EQ(calls.back().length, 5);
      EXPECT_EQ(calls.back().flag, 1);
    }
    EXPECT_EQ(PictureShown(), c.repaints);
    if (!c.repaints) {
      EXPECT_EQ(window_.Pixel(kW / 2, kH / 2), kGray);
    }
  }
  codec_.set_decode_result(1);
  codec_.set_decode_throws(false);
  converters_.set_convert_throws(false);
}

// The recording callback still exists, so a pointer kept after the nullptr call would show up as a
// recorded request.
TEST_F(IntakeTest, RejectedKeyFrameWithoutCallbackIsNeitherRequestedNorPainted) {
  decoder_->SetBrowseCallback(nullptr);
  FeedFormat();
  codec_.set_decode_result(0);
  FeedFrame(1);
  EXPECT_TRUE(callback_.calls().empty());
  EXPECT_EQ(window_.Pixel(0, 0), kGray);
}

TEST_F(IntakeTest, DrawingSwitchedOffStillDecodesAndConverts) {
  FeedFormat();
  decoder_->SetShowOffset(0, 0, FALSE);
  FeedFrame(1);
  FeedFrame(0);
  EXPECT_EQ(codec_.decodes(), 2);
  EXPECT_EQ(converters_.converts(), 2);
  EXPECT_EQ(window_.Pixel(0, 0), kGray);

  // No frame follows, so the picture can only be the one converted while drawing was off.
  decoder_->SetShowOffset(0, 0, TRUE);  // repaints at once
  EXPECT_TRUE(PictureShown());
}

TEST_F(IntakeTest, LengthMismatchIsLoggedAndTheReceivedLengthWins) {
  FeedFormat();
  log_.Clear();
  // The last argument is the length written in the header, 100, while 5 payload bytes arrive.
  // Going by the header would take in 95 bytes that never came.
  Feed(decoder_.get(), FramePacketBytes(1, {1, 2, 3, 4, 5}, 100));
  EXPECT_EQ(codec_.last_decode_length(), 5);
  EXPECT_EQ(codec_.last_decode_input(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(log_.Contains("DEBUG [ScreenBrowseDecode.cpp:"));
  EXPECT_TRUE(log_.Contains(Gbk("<长度不一样:实际长度100 接受到的长度5>")));
  EXPECT_TRUE(PictureShown());
}

TEST_F(IntakeTest, BadPacketsAreDroppedAndTheStreamGoesOn) {
  FeedFormat();
  // A frame header has 17 bytes, a format packet 13. "0x32" in the expected text means 0 by 32,
  // not a hex number. 65535x65535 needs about 6.4 billion bytes as I420, beyond 32 bits;
  // 40000x20000 needs 1,200,000,000 as I420, which fits a signed 32-bit value, but 3,200,000,000
  // as 32-bit RGB, which does not.
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    const char* log_text;  // null: dropped without a line
  } cases[] = {
      {"empty packet", {}, "empty packet dropped"},
      {"frame one byte short of its header", std::vector<uint8_t>(16, 0x00), "too short"},
      {"format one byte short", {0x01, 0x40, 0x00, 0x20, 0x00, 0x20, 0x00, 0x05, 0x00, 0x1A, 0x00, 0x00},
       "too short"},
      {"format of zero width", FormatPacketBytes(0, 32, 32, 5, 26), "unusable format 0x32"},
      {"format of zero height", FormatPacketBytes(64, 0, 32, 5, 26), "unusable format 64x0"},
      {"format whose I420 size overflows", FormatPacketBytes(65535, 65535, 24, 5, 26),
       "unusable format 65535x65535"},
      {"format whose RGB size overflows", FormatPacketBytes(40000, 20000, 32, 5, 26),
       "unusable format 40000x20000"},
      {"unknown type byte", {0x02, 0x00, 0x00, 0x00}, nullptr},
      {"type byte 255", std::vector<uint8_t>(40, 0xFF), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    const int decodes = codec_.decodes();
    const int creates = codec_.creates();
    const size_t messages = window_.messages().size();
    Feed(decoder_.get(), c.packet);
    EXPECT_EQ(codec_.decodes(), decodes);
    EXPECT_EQ(codec_.creates(), creates);
    EXPECT_EQ(window_.messages().size(), messages);
    const auto lines = log_.Lines();
    if (c.log_text == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Exactly one line per rejected packet; the assertion also guards the lines[0] reads below.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("DEBUG [ScreenBrowseDecode.cpp:"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.log_text), std::string::npos) << lines[0];
    }
  }
  // The format in use survived all of it.
  FeedFrame(1);
  EXPECT_EQ(codec_.last_decode_input(), (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
  EXPECT_TRUE(PictureShown());
  // And a packet equal to it is still recognised as the same format.
  FeedFormat();
  // Had a rejected format overwritten the stored record, this packet would differ from it and
  // create a second decoder.
  EXPECT_EQ(codec_.creates(), 1);
}

TEST_F(IntakeTest, FailedDecoderCreationDropsFramesUntilALaterFormat) {
  codec_.set_create_result(0);
  log_.Clear();
  FeedFormat();
  EXPECT_TRUE(log_.Contains(Gbk("WARN [ScreenBrowseDecode.cpp:")));
  EXPECT_TRUE(log_.Contains(Gbk("<创建解码器失败>")));
  EXPECT_EQ(window_.messages().size(), 1u);  // announced all the same
  FeedFrame(1);
  // Even a key frame is dropped here without asking for another one.
  EXPECT_EQ(codec_.decodes(), 0);
  EXPECT_TRUE(callback_.calls().empty());

  codec_.set_create_result(9);
  // Frame rate 6 makes the record differ from the failed one, so it cannot be taken for a repeat.
  FeedFormat(6);
  FeedFrame(1);
  EXPECT_EQ(codec_.decodes(), 1);
  EXPECT_TRUE(PictureShown());
}

TEST_F(IntakeTest, MissingConverterDecodesButPaintsNothing) {
  converters_.set_create_null(true);
  FeedFormat();
  FeedFrame(1);
  EXPECT_EQ(codec_.decodes(), 1);
  EXPECT_EQ(window_.Pixel(0, 0), kGray);
  // Asks for a repaint at once, but without a converter no picture was ever produced.
  decoder_->SetShowOffset(0, 0, TRUE);
  EXPECT_EQ(window_.Pixel(0, 0), kGray);
}

TEST_F(IntakeTest, AfterAFormatChangeNothingIsPaintedUntilTheFirstNewFrame) {
  FeedFormat();
  FeedFrame(1);
  ASSERT_TRUE(PictureShown());
  FeedFormat(6);
  window_.Fill(kGray);
  // Forces a repaint between the new format and its first frame; a picture kept from the old
  // format would appear here.
  decoder_->SetShowOffset(0, 0, TRUE);
  EXPECT_EQ(window_.Pixel(0, 0), kGray);
  FeedFrame(1);
  EXPECT_TRUE(PictureShown());
}

#ifndef _WIN32  // the Windows counterpart is in presenter_windows_test.cpp
TEST_F(IntakeTest, DirectDrawFailureSwitchesToGdiForTheLifeOfTheObject) {
  // SetUp made the first set-up fail; no later format, and no new browse, tries again.
  log_.Clear();
  FeedFormat();
  EXPECT_TRUE(log_.Contains("ERROR [ScreenBrowseDecode.cpp:"));
  EXPECT_TRUE(log_.Contains("<DDraw error ! DirectDrawCreateEx return : 0x"));
  SetDirectDrawUnavailable(false);
  log_.Clear();
  // The changed rate forces a new set-up, now that DirectDraw is available again. The later format
  // with the same rate is set up afresh too, because the browse was ended in between.
  FeedFormat(6);
  decoder_->EndBrowseDecode();
  decoder_->BeginBrowseDecode(window_.hwnd());
  FeedFormat(6);
  FeedFrame(1);
  EXPECT_FALSE(log_.Contains("DDraw"));
  EXPECT_TRUE(PictureShown());
}
#endif

class ControlTest : public IntakeTest {};

TEST_F(ControlTest, LifeCycleLogLines) {
  // A separate capture, so the lines of SetUp's decoder are not among those counted.
  LogCapture log;
  HWND hwnd = window_.hwnd();
  {
    CScreenBrowseDecode decoder;
    EXPECT_EQ(decoder.BeginBrowseDecode(nullptr), 0);
    EXPECT_EQ(decoder.BeginBrowseDecode(hwnd), 1);
    decoder.EndBrowseDecode();
  }
  const auto lines = log.Lines();
  // BeginBrowseDecode is called twice but logs once. The first pair of EndBrowseDecode lines comes
  // from the explicit call, the second from destroying the decoder, ahead of the destructor's own
  // line.
  const std::vector<std::string> expected = {
      Gbk("<CScreenBrowseDecode::CScreenBrowseDecode 构造函数>"),
      "<CScreenBrowseDecode::BeginBrowseDecode()>",
      "<CScreenBrowseDecode::EndBrowseDecode() 1>",
      "<CScreenBrowseDecode::EndBrowseDecode() 2>",
      "<CScreenBrowseDecode::EndBrowseDecode() 1>",
      "<CScreenBrowseDecode::EndBrowseDecode() 2>",
      Gbk("<CScreenBrowseDecode::~CScreenBrowseDecode 析构函数>"),
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(lines[i].rfind("DEBUG [ScreenBrowseDecode.cpp:", 0), 0u);
    EXPECT_NE(lines[i].find(expected[i]), std::string::npos);
  }
}

TEST_F(ControlTest, EndReleasesTheStreamAndANewBrowseTakesTheSameFormatAgain) {
  FeedFormat();
  FeedFrame(1);
  decoder_->EndBrowseDecode();
  decoder_->EndBrowseDecode();  // twice does no harm
  EXPECT_EQ(codec_.live_decoders(), 0);
  EXPECT_EQ(converters_.releases(), converters_.creates());

  ASSERT_EQ(decoder_->BeginBrowseDecode(window_.hwnd()), 1);
  FeedFormat();
  // The same record is set up again, so ending the browse also cleared the remembered format.
  EXPECT_EQ(codec_.creates(), 2);
  EXPECT_EQ(window_.messages().size(), 2u);
  // The callback went with the end of browsing.
  codec_.set_decode_result(0);
  // A failing key frame would trigger a request if the callback were still registered.
  FeedFrame(1);
  EXPECT_TRUE(callback_.calls().empty());
}

TEST_F(ControlTest, NothingIsPaintedOrSentWhileNoWindowIsBound) {
  // Undoes the binding made in SetUp; decoding goes on without a window, only painting and
  // messages stop.
  decoder_->EndBrowseDecode();
  FeedFormat();
  FeedFrame(1);
  decoder_->SetShowOffset(0, 0, TRUE);
  decoder_->SetShowMode(SHOW_MODE_STRETCH);
  EXPECT_EQ(codec_.decodes(), 1);
  EXPECT_TRUE(window_.messages().empty());
  EXPECT_EQ(window_.Pixel(0, 0), kGray);
}

TEST_F(ControlTest, ModeChangeBlanksTheWindowAndTheSameModeDoesNot) {
  FeedFormat();
  FeedFrame(1);
  ASSERT_TRUE(PictureShown());
  decoder_->SetShowMode(SHOW_MODE_FIT);  // the mode in force: nothing happens
  EXPECT_TRUE(PictureShown());
  decoder_->SetShowMode(SHOW_MODE_ACTUAL);
  // White rather than grey proves that the mode change itself painted. It does not redraw the
  // picture; that waits for the next repaint, here from SetShowOffset.
  for (int y : {0, kH / 2, kH - 1}) {
    for (int x : {0, kW / 2, kW - 1}) EXPECT_EQ(window_.Pixel(x, y), kWhite) << x << "," << y;
  }
  decoder_->SetShowOffset(0, 0, TRUE);
  EXPECT_TRUE(PictureShown());
}

}  // namespace
}  // namespace kse::testing
