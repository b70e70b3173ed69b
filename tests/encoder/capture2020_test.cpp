// The new capture path: capture thread, buffer pool, restarts and notifications.
#include <unistd.h>

#include "encoder_fixture.h"

namespace kse::test {
namespace {

class Capture2020Test : public EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    capture2020_.fail_create = false;
    capture2020_.screen_width = 64;
    capture2020_.screen_height = 32;
  }
  void Start(int fps = 5) { ASSERT_EQ(encoder_->StartEncode(1, 37, fps, 0, nullptr), 1); }
  static int Width(const Packet& p) { return p.bytes[1] | (p.bytes[2] << 8); }
  static int Height(const Packet& p) { return p.bytes[3] | (p.bytes[4] << 8); }
};

struct SizeCase {
  int screen_width, screen_height;
  int width, height;
};

TEST_F(Capture2020Test, CaptureSizeOfTheScreen) {
  const SizeCase cases[] = {
      {1366, 768, 1360, 768},
      {2560, 1600, 1920, 1080},
      {1080, 2400, 1080, 1920},
      {1400, 1050, 1400, 1050},
      {1918, 1080, 1912, 1080},
      // The codec codes even sizes: an odd side loses one row or column.
      {1280, 721, 1280, 720},
      {1904, 1017, 1904, 1016},
      {1001, 603, 1000, 600},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.screen_width);
    capture2020_.screen_width = c.screen_width;
    capture2020_.screen_height = c.screen_height;
    const int pictures = capture2020_.pictures();
    Start();
    EXPECT_EQ(capture2020_.capture_sizes().back(), std::make_pair(c.width, c.height));
    EXPECT_TRUE(HasExactLine("DEBUG", "屏幕捕获图像大小 w=" + std::to_string(c.width) +
                                          " h=" + std::to_string(c.height)));
    // Each pool buffer holds a whole picture of that size (the fake writes all of it).
    capture2020_.Script({1, 1, 1});
    encoder_->EnableEncode(true);
    ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.pictures() == pictures + 3; }));
    ASSERT_TRUE(encoder_->ResetEncoder());
    EXPECT_EQ(codec_.creates().back().bih.biSizeImage,
              static_cast<DWORD>(c.width * c.height * 3 / 2));
    encoder_->EndEncode();
  }
}

struct PathCase {
  DWORD major, minor;
  const char* use_dxgi;  // null: no key
  bool new_path;
};

TEST_F(Capture2020Test, VersionAndSettingChooseThePath) {
  const PathCase cases[] = {
      {6, 1, "0", false}, {6, 1, "1", true},  {6, 1, nullptr, true},
      {6, 2, "0", true},  {10, 2, "0", true}, {5, 1, "0", false},
  };
#ifdef _WIN32
  // The system's version cannot be set from a test: the cases of the version it reports.
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_TRUE(GetVersionExA(&version));
  int matching = 0;
#endif
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
#ifdef _WIN32
    if (c.major != version.dwMajorVersion || c.minor != version.dwMinorVersion) continue;
    ++matching;
#else
    Win32Test_SetVersion(c.major, c.minor);
#endif
    if (c.use_dxgi != nullptr) {
      WriteSettings({{"useDxgiOrDriver", c.use_dxgi}});
    } else {
      WriteSettings({});
    }
    const int created = capture2020_.created();
    const int initializes = mgr_.initializes();
    Start();
    EXPECT_EQ(capture2020_.created() - created, c.new_path ? 1 : 0);
    EXPECT_EQ(mgr_.initializes() - initializes, c.new_path ? 0 : 1);
    encoder_->EndEncode();
  }
#ifdef _WIN32
  if (matching == 0) GTEST_SKIP() << "no case of version " << version.dwMajorVersion << "." << version.dwMinorVersion;
#endif
}

TEST_F(Capture2020Test, CaptureObjectSetUpAndTimeOut) {
  ASSERT_EQ(encoder_->StartEncode(1, 37, 15, 77, nullptr), 1);
  EXPECT_EQ(capture2020_.init_param(), 77);
  EXPECT_EQ(capture2020_.switch_a(), 1);
  EXPECT_EQ(capture2020_.switch_b(), 1);
  EXPECT_EQ(capture2020_.share_windows(), std::vector<HWND>({CAPTURE2020_SHARE_NOTHING}))
      << "a process share without a window shows nothing";
  EXPECT_EQ(capture2020_.frame_rates(), std::vector<int>({15}));
  encoder_->EnableEncode(true);
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.captures() > 0; }));
  EXPECT_EQ(capture2020_.timeout(), 198);
  encoder_->EndEncode();

  WriteSettings({{"screenParam", "1"}, {"screenCapRate", "10"}});
  log_.Clear();
  Start(15);
  EXPECT_EQ(capture2020_.frame_rates().back(), 10);
  encoder_->EnableEncode(true);
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.timeout() == 300; }));
  encoder_->EndEncode();
  EXPECT_TRUE(HasExactLine("DEBUG", "进入新的捕获屏幕线程 帧率10"));

  WriteSettings({{"screenParam", "1"}, {"screenCapRate", "-1"}});
  Start(15);
  EXPECT_EQ(capture2020_.frame_rates().back(), 1);
  encoder_->EnableEncode(true);
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.timeout() == 3000; }));
  encoder_->EndEncode();
}

TEST_F(Capture2020Test, FailuresFallBackToTheLegacyPath) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* line;
    int uninits;
  };
  const Case cases[] = {
      {"create", [this] { capture2020_.fail_create = true; }, "创建屏幕捕获对象失败", 0},
      {"init", [this] { capture2020_.init_result = false; },
       "初始化新的屏幕捕获方式失败，切换为旧的方式", 1},
#ifndef _WIN32  // the layer's control; the system's CreateThread cannot be made to fail
      {"thread", [] { Win32Test_FailNextThreadCreation(8); }, "创新的捕获建线程失败 8", 1},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int uninits = capture2020_.uninits();
    const int destroyed = capture2020_.destroyed();
    const int initializes = mgr_.initializes();
    c.arrange();
    log_.Clear();
    Start();
    EXPECT_TRUE(HasExactLine("DEBUG", c.line));
    EXPECT_EQ(capture2020_.uninits() - uninits, c.uninits);
    EXPECT_EQ(capture2020_.destroyed() - destroyed, c.uninits);
    EXPECT_EQ(mgr_.initializes() - initializes, 1) << "legacy path in use";
    encoder_->EndEncode();
    capture2020_.fail_create = false;
    capture2020_.init_result = true;
  }
}

TEST_F(Capture2020Test, NoFramePacketBeforeTheCodecIsSetUp) {
  Start();
  capture2020_.Script({1, 1});
  encoder_->EnableEncode(true);
  ASSERT_TRUE(codec_.WaitUntil([&] { return CountLines("屏幕共享编码失败") == 2; }));
  EXPECT_EQ(sink_.count(), 0u);
  EXPECT_TRUE(codec_.encodes().empty());

  ASSERT_TRUE(encoder_->ResetEncoder());
  capture2020_.Script({1});
  ASSERT_TRUE(sink_.WaitForPackets(2));
  const std::vector<Packet> packets = sink_.packets();
  EXPECT_EQ(packets[0].kind, SCREEN_DATA_FORMAT);
  EXPECT_EQ(Width(packets[0]), 64);
  EXPECT_EQ(Height(packets[0]), 32);
  EXPECT_EQ(packets[1].kind, SCREEN_DATA_KEYFRAME);
  EXPECT_EQ(packets[1].bytes[17], FakeCodec::PayloadByte(3, 0, 0)) << "third picture";
  encoder_->EndEncode();
}

// The loops hand pictures and buffers over as soon as they are there: with a capture object
// that has a picture at every call, 90 pictures pass in well under the 6 s that a wait step
// of 200 ms per hand-over (three pictures per step) would take.
TEST_F(Capture2020Test, PicturesAndBuffersAreHandedOverAtOnce) {
  Start(30);
  ASSERT_TRUE(encoder_->ResetEncoder());
  capture2020_.Script(std::vector<int64_t>(90, 1));
  encoder_->EnableEncode(true);
  EXPECT_TRUE(codec_.WaitUntil([&] { return codec_.encodes().size() == 90u; }, 3000))
      << codec_.encodes().size() << " pictures encoded";
  encoder_->EndEncode();
}

// Once the screen stands still after its last picture, that picture goes to the codec once
// more as a refinement (key-frame byte CODEC_REFINE_FRAME) and out as an ordinary frame packet;
// the recording module does not get it twice. "screenStillRefine=0" turns it off.
TEST_F(Capture2020Test, StillScreenGetsOneRefinementOfItsLastPicture) {
  struct Case {
    const char* setting;  // null: no key
    bool refined;
  } cases[] = {{nullptr, true}, {"1", true}, {"0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "default");
    if (c.setting != nullptr) {
      WriteSettings({{"screenStillRefine", c.setting}});
    } else {
      WriteSettings({});
    }
    codec_.key_interval = 0;  // only the key frame of a new handle
    RecordingRecorder record;
    const size_t packets_before = sink_.count();
    const size_t encodes_before = codec_.encodes().size();
    ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, &record), 1);
    ASSERT_TRUE(encoder_->ResetEncoder());
    capture2020_.Script({1, 1, 1});
    encoder_->EnableEncode(true);
    ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.script_done(); }));
    ASSERT_TRUE(codec_.WaitUntil([&] { return codec_.encodes().size() >= encodes_before + 3; }));
    if (c.refined) {
      ASSERT_TRUE(
          codec_.WaitUntil([&] { return codec_.encodes().size() >= encodes_before + 4; }));
    }
    usleep(900 * 1000);  // still for longer than the moment the encoder waits
    encoder_->EndEncode();
    std::vector<CodecEncodeCall> encodes = codec_.encodes();
    encodes.erase(encodes.begin(), encodes.begin() + static_cast<long>(encodes_before));
    ASSERT_EQ(encodes.size(), c.refined ? 4u : 3u);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(encodes[i].key_in, 1) << i;
    if (c.refined) {
      EXPECT_EQ(encodes[3].key_in, CODEC_REFINE_FRAME);
      EXPECT_EQ(encodes[3].first_byte, encodes[2].first_byte) << "the last picture again";
    }
    EXPECT_EQ(record.picture_sizes().size(), 3u) << "the recorder gets each picture once";
    std::vector<Packet> frames;
    const std::vector<Packet> packets = sink_.packets();
    for (size_t i = packets_before; i < packets.size(); ++i)
      if (packets[i].kind != SCREEN_DATA_FORMAT)
        frames.push_back(packets[i]);
    ASSERT_EQ(frames.size(), c.refined ? 4u : 3u);
    if (c.refined) {
      EXPECT_EQ(frames[3].kind, SCREEN_DATA_FRAME);
      // bytes 5..8: the frame index, little-endian
      auto index = [](const Packet& p) {
        return p.bytes[5] | (p.bytes[6] << 8) | (p.bytes[7] << 16) | (p.bytes[8] << 24);
      };
      EXPECT_EQ(index(frames[3]), index(frames[2]) + 1);
    }
  }
}

TEST_F(Capture2020Test, ResultCodesAboveZeroZeroAndOtherNegatives) {
  capture2020_.screen_width = 1366;  // format packets state the capture size
  capture2020_.screen_height = 768;
  RecordingRecorder record;
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, &record), 1);
  ASSERT_TRUE(encoder_->ResetEncoder());
  capture2020_.Script({1, 0, -3, 1, -7, 0, 1});
  encoder_->EnableEncode(true);
  ASSERT_TRUE(sink_.WaitForPackets(4));
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.script_done(); }));
  encoder_->EndEncode();

  const std::vector<CodecEncodeCall> encodes = codec_.encodes();
  ASSERT_EQ(encodes.size(), 3u);
  for (size_t i = 0; i < encodes.size(); ++i) {
    EXPECT_EQ(encodes[i].first_byte, i + 1) << "pictures in capture order";
    EXPECT_EQ(encodes[i].in_len, 1360 * 768 * 3 / 2);
  }
  const std::vector<Packet> packets = sink_.packets();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(Width(packets[0]), 1360);
  EXPECT_EQ(Height(packets[0]), 768);
  EXPECT_LE(capture2020_.buffers_since_resize(), 3);
  EXPECT_EQ(record.picture_sizes(), std::vector<int>(3, 1360 * 768 * 3 / 2));
  EXPECT_TRUE(HasExactLine("DEBUG", "退出新的捕获屏幕线程"));
  EXPECT_TRUE(HasExactLine("DEBUG", "离开新的编码线程"));
  EXPECT_EQ(capture2020_.uninits(), 1);
  EXPECT_EQ(capture2020_.destroyed(), 1);
}

TEST_F(Capture2020Test, RestartRebuildsThePoolAndAnnouncesTheNewSize) {
  Start();
  ASSERT_TRUE(encoder_->ResetEncoder());
  capture2020_.Script({1});
  encoder_->EnableEncode(true);
  ASSERT_TRUE(sink_.WaitForPackets(2));

  capture2020_.screen_width = 128;
  capture2020_.screen_height = 64;
  capture2020_.Script({-2, 1, 1, 1, 1});
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.script_done(); }));
  ASSERT_TRUE(codec_.WaitUntil([&] { return codec_.encodes().size() == 5; }));
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.buffers_since_resize() == 3; }));
  encoder_->EndEncode();

  EXPECT_TRUE(HasExactLine("DEBUG", "重启捕获成功"));
  EXPECT_EQ(capture2020_.capture_sizes().back(), std::make_pair(128, 64));
  EXPECT_EQ(capture2020_.buffers_since_resize(), 3);
  const std::vector<Packet> packets = sink_.packets();
  // Old format and key frame, the format of the new size, then the new codec's key frame
  // with its own format packet, then frames.
  ASSERT_GE(packets.size(), 5u);
  EXPECT_EQ(packets[2].kind, SCREEN_DATA_FORMAT);
  EXPECT_EQ(Width(packets[2]), 128);
  EXPECT_EQ(Height(packets[2]), 64);
  EXPECT_EQ(packets[3].kind, SCREEN_DATA_FORMAT);
  EXPECT_EQ(Width(packets[3]), 128);
  EXPECT_EQ(packets[4].kind, SCREEN_DATA_KEYFRAME);
  const std::vector<CodecCreateCall> creates = codec_.creates();
  EXPECT_EQ(creates.back().bih.biWidth, 128);
  EXPECT_EQ(creates.back().bih.biHeight, 64);
  for (size_t i = 1; i < codec_.encodes().size(); ++i) {
    EXPECT_EQ(codec_.encodes()[i].in_len, 128 * 64 * 3 / 2);
  }
}

TEST_F(Capture2020Test, DesktopFormatBeforeARestartStillSetsTheCodecUpAtTheNewSize) {
  Start();
  ASSERT_TRUE(encoder_->ResetEncoder());
  capture2020_.Script({1});
  encoder_->EnableEncode(true);
  ASSERT_TRUE(sink_.WaitForPackets(2));

  // The host learns of the new desktop size before the capture object restarts.
  capture2020_.screen_width = 128;
  capture2020_.screen_height = 64;
  if (!UseDesktopSize(128, 64)) GTEST_SKIP() << "the desktop cannot be made 128 x 64 here";
  encoder_->UpdateDesktopFormat(0, 0);
  capture2020_.Script({-2, 1, 1, 1});
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.script_done(); }));
  ASSERT_TRUE(codec_.WaitUntil([&] { return codec_.encodes().size() == 4; }));
  encoder_->EndEncode();

  EXPECT_FALSE(HasLine("图像大小与编码器不符"));
  EXPECT_EQ(codec_.creates().back().bih.biWidth, 128);
  EXPECT_EQ(codec_.creates().back().bih.biHeight, 64);
  const std::vector<CodecEncodeCall> encodes = codec_.encodes();
  for (size_t i = 1; i < encodes.size(); ++i)
    EXPECT_EQ(encodes[i].in_len, 128 * 64 * 3 / 2);
}

// The capture thread reads a picture only once the encoder has encoded the ones before:
// while it encodes a picture, that one is never outside the pool during a restart. The last
// picture held for its refinement is: it goes when it comes back, also when the restart
// comes while the refinement is in the codec.
TEST_F(Capture2020Test, BufferHeldDuringARestartIsFreedNotReturned) {
  Start();
  ASSERT_TRUE(encoder_->ResetEncoder());
  capture2020_.Script({1});
  encoder_->EnableEncode(true);
  ASSERT_TRUE(codec_.WaitUntil([&] { return codec_.encodes().size() == 1; }));
  codec_.block_encode = true;
  // The screen stands still: the refinement of the held picture stays in the codec.
  ASSERT_TRUE(codec_.WaitUntil([&] { return codec_.encodes().size() == 2; }));
  EXPECT_EQ(codec_.encodes()[1].key_in, CODEC_REFINE_FRAME);

  capture2020_.screen_width = 128;
  capture2020_.screen_height = 64;
  capture2020_.Script({-2, 1, 1, 1, 1});
  // The restart begins while the old picture is still being encoded.
  ASSERT_TRUE(sink_.WaitUntil([&] { return HasLine("重启捕获成功"); }));
  codec_.Unblock();
  ASSERT_TRUE(codec_.WaitUntil([&] { return codec_.encodes().size() >= 6; }));
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.buffers_since_resize() == 3; }));
  encoder_->EndEncode();
  EXPECT_TRUE(HasExactLine("DEBUG", "重启捕获改变了buf大小"));
  EXPECT_EQ(capture2020_.buffers_since_resize(), 3);
  const std::vector<CodecEncodeCall> encodes = codec_.encodes();
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(encodes[i].in_len, 64 * 32 * 3 / 2);
  for (size_t i = 2; i < encodes.size(); ++i)
    EXPECT_EQ(encodes[i].in_len, 128 * 64 * 3 / 2);
}

// A tick that stands still until the test moves it: a refinement falls due only then.
std::atomic<DWORD> g_test_ms{1000};
DWORD TestTick() {
  return g_test_ms.load();
}
void RealSleep(DWORD ms) {
  usleep(ms * 1000);
}

TEST_F(Capture2020Test, OldPictureIsNeverEncodedAtALargerSize) {
  // The encode loop holds a picture of the old size (for its refinement) while a restart
  // sets the codec up for a larger one.
  encoder_->SetClockForTesting({TestTick, RealSleep});
  RecordingRecorder record;
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, &record), 1);
  ASSERT_TRUE(encoder_->ResetEncoder());
  capture2020_.Script({1});
  encoder_->EnableEncode(true);
  ASSERT_TRUE(codec_.WaitUntil([&] { return codec_.encodes().size() == 1; }));

  capture2020_.screen_width = 128;
  capture2020_.screen_height = 64;
  capture2020_.Script({-2});
  ASSERT_TRUE(codec_.WaitUntil([&] { return codec_.creates().size() == 2; }));
  g_test_ms += 1000;  // still long enough: the refinement of the old picture falls due
  ASSERT_TRUE(codec_.WaitUntil([&] { return HasLine("重启捕获改变了buf大小"); }));
  EXPECT_TRUE(HasExactLine("DEBUG", "图像大小与编码器不符，丢弃 3072 12288"));
  EXPECT_EQ(codec_.encodes().size(), 1u) << "only the picture before the restart";
  EXPECT_EQ(record.picture_sizes(), std::vector<int>({64 * 32 * 3 / 2}));
  encoder_->EndEncode();
}

TEST_F(Capture2020Test, CaptureErrorNotifiesAndEndsTheCaptureThread) {
  RecordingNotify notify;
  encoder_->SetShareNotify(&notify);
  Start();
  capture2020_.Script({-1});
  encoder_->EnableEncode(true);
  ASSERT_TRUE(notify.WaitUntil([&] { return !notify.events().empty(); }));
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return HasLine("退出新的捕获屏幕线程"); }));
  EXPECT_TRUE(HasExactLine("WARN", "新的捕获出现错误，退出捕获"));
  EXPECT_EQ(notify.events(), std::vector<int>({SHARE_NOTIFY_CAPTURE_ERROR}));
  const int captures = capture2020_.captures();
  usleep(50 * 1000);
  EXPECT_EQ(capture2020_.captures(), captures);
  EXPECT_FALSE(HasLine("离开新的编码线程")) << "the encode loop idles until the end";
  encoder_->EndEncode();
  EXPECT_TRUE(HasLine("离开新的编码线程"));
  encoder_->SetShareNotify(nullptr);

  // Without a notification object the thread still ends.
  Start();
  capture2020_.Script({-1});
  log_.Clear();
  encoder_->EnableEncode(true);
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return HasLine("退出新的捕获屏幕线程"); }));
  encoder_->EndEncode();
}

TEST_F(Capture2020Test, PauseHoldsBothLoops) {
  Start();
  ASSERT_TRUE(encoder_->ResetEncoder());
  usleep(50 * 1000);
  EXPECT_EQ(capture2020_.captures(), 0) << "the share starts paused";
  encoder_->EnableEncode(true);
  capture2020_.Script({1, 1});
  ASSERT_TRUE(codec_.WaitUntil([&] { return codec_.encodes().size() == 2; }));
  encoder_->EnableEncode(false);
  usleep(150 * 1000);  // a capture already asked for finishes
  const int captures = capture2020_.captures();
  capture2020_.Script({1});
  usleep(100 * 1000);
  EXPECT_EQ(capture2020_.captures(), captures);
  EXPECT_EQ(codec_.encodes().size(), 2u);
  encoder_->EnableEncode(true);
  ASSERT_TRUE(codec_.WaitUntil([&] { return codec_.encodes().size() == 3; }));
  encoder_->EndEncode();
}

TEST_F(Capture2020Test, EndRightAfterStartJoinsBothLoops) {
  for (int i = 0; i < 20; ++i) {
    Start();
    encoder_->EnableEncode(i % 2 == 0);
    encoder_->EndEncode();
  }
  EXPECT_EQ(capture2020_.destroyed(), 20);
  EXPECT_EQ(CountLines("退出新的捕获屏幕线程"), 20);
}

}  // namespace
}  // namespace kse::test
