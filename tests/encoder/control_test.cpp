// Start, end, pause and the control operations of the encoder object.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "encoder_fixture.h"
#include "win32/kernel.h"

namespace kse::test {
namespace {

// A tick that runs 1 ms per read and jumps by every sleep, so that ShareProc's pacing
// loop runs at full speed in tests.
std::atomic<DWORD> g_virtual_ms{1000};
DWORD VirtualTick() {
  return g_virtual_ms.fetch_add(1) + 1;
}
void VirtualSleep(DWORD ms) {
  g_virtual_ms.fetch_add(ms);
}

class ControlTest : public EncoderTest {
 protected:
  void UseVirtualClock() { encoder_->SetClockForTesting({VirtualTick, VirtualSleep}); }
  // Count of capture requests once the loop has settled (a pass in progress finishes; the
  // quiet time leaves room for a thread that a busy machine holds up inside it).
  int SettledCaptures() {
    int previous = -1;
    int now = mgr_.captures();
    while (now != previous) {
      previous = now;
      usleep(100 * 1000);
      now = mgr_.captures();
    }
    return now;
  }
};

TEST_F(ControlTest, NewObjectSharesNoPoint) {
  POINT pt{10, 10};
  EXPECT_EQ(encoder_->IsPointShared(&pt), 0);
  EXPECT_EQ(mgr_.point_queries(), 0);
}

TEST_F(ControlTest, DesktopModeAnswersSharedWithoutAsking) {
  ASSERT_EQ(encoder_->StartEncode(3, 37, 5, 0, nullptr), 1);
  POINT pt{1, 2};
  EXPECT_EQ(encoder_->IsPointShared(&pt), 1);
  EXPECT_EQ(encoder_->IsWindowShared(reinterpret_cast<HWND>(0x1234)), 1);
  EXPECT_EQ(mgr_.point_queries(), 0);
  EXPECT_EQ(mgr_.share_desktop(), std::vector<int>({1}));
  encoder_->EndEncode();
}

TEST_F(ControlTest, OtherModesAskTheLegacyManager) {
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  EXPECT_EQ(mgr_.share_desktop(), std::vector<int>({0}));
  EXPECT_EQ(mgr_.init_bits(), 24);
  POINT pt{1, 2};
  mgr_.point_result = 7;
  EXPECT_EQ(encoder_->IsPointShared(&pt), 7);
  EXPECT_EQ(mgr_.point_queries(), 1);
  EXPECT_EQ(encoder_->IsPointShared(nullptr), 0);
  encoder_->EndEncode();
}

TEST_F(ControlTest, ShareStartsPausedAndFollowsEnableEncode) {
  UseVirtualClock();
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  usleep(100 * 1000);
  EXPECT_EQ(mgr_.captures(), 0) << "no capture before EnableEncode(true)";

  encoder_->EnableEncode(true);
  ASSERT_TRUE(mgr_.WaitUntil([&] { return mgr_.captures() >= 3; }));
  encoder_->EnableEncode(false);
  const int paused = SettledCaptures();
  usleep(100 * 1000);
  EXPECT_EQ(mgr_.captures(), paused) << "paused loop requested a picture";

  encoder_->EnableEncode(true);
  ASSERT_TRUE(mgr_.WaitUntil([&] { return mgr_.captures() >= paused + 3; }));

  encoder_->EndEncode();
  const int after_end = mgr_.captures();
  EXPECT_TRUE(HasExactLine("DEBUG", "ShareProc线程退出"));
  EXPECT_EQ(mgr_.stops(), 1);
  usleep(50 * 1000);
  EXPECT_EQ(mgr_.captures(), after_end);
}

TEST_F(ControlTest, EndEncodeOfPausedShareJoinsShareProc) {
  ASSERT_EQ(encoder_->StartEncode(2, 37, 5, 0, nullptr), 1);
  encoder_->EndEncode();  // must wake the paused loop
  std::vector<std::string> expected = {"停止共享屏幕编码 1", "停止共享屏幕编码 2",
                                       "停止共享屏幕编码 3", "停止共享屏幕编码 4",
                                       "CScreenShareEncode::EndEncode()"};
  for (const auto& text : expected)
    EXPECT_TRUE(HasExactLine("DEBUG", text)) << text;
  EXPECT_TRUE(HasExactLine("DEBUG", "ShareProc线程退出"));
  EXPECT_EQ(mgr_.captures(), 0);
}

TEST_F(ControlTest, IdleEncoderIgnoresEndAndEnable) {
  log_.Clear();
  encoder_->EnableEncode(true);
  encoder_->EnableEncode(false);
  encoder_->EndEncode();
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(mgr_.stops(), 0);
  // The encoder still starts paused afterwards.
  UseVirtualClock();
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  usleep(50 * 1000);
  EXPECT_EQ(mgr_.captures(), 0);
  encoder_->EndEncode();
}

struct StartFailure {
  const char* name;
  std::function<void(ControlTest*)> arrange;
  std::function<void(ControlTest*)> repair;
  const char* priority;
  const char* line;
};

TEST_F(ControlTest, FailedStartsLeaveAnIdleEncoderThatStartsLater) {
  const StartFailure cases[] = {
      {"manager", [](ControlTest* t) { t->mgr_.fail_create = true; },
       [](ControlTest* t) { t->mgr_.fail_create = false; }, "WARN", "无法创建屏幕捕获对象"},
#ifndef _WIN32  // the layer's controls; the system's CreateEventA cannot be made to fail
      {"event", [](ControlTest*) { Win32Test_FailNextEventCreation(8); }, [](ControlTest*) {},
       "DEBUG", "创建event失败 8"},
#endif
      {"initialize", [](ControlTest* t) { t->mgr_.initialize_result = 0; },
       [](ControlTest* t) { t->mgr_.initialize_result = 1; }, "DEBUG",
       "m_pScreenCaptureMgr->Initialize 失败"},
      {"start capture", [](ControlTest* t) { t->mgr_.start_result = 0; },
       [](ControlTest* t) { t->mgr_.start_result = 1; }, "DEBUG",
       "m_pScreenCaptureMgr->StartCapture 失败"},
#ifndef _WIN32  // nor CreateThread
      {"thread", [](ControlTest*) { Win32Test_FailNextThreadCreation(8); }, [](ControlTest*) {},
       "DEBUG", "创建编码线程失败 err=8"},
#endif
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(this);
    log_.Clear();
    EXPECT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 0);
    EXPECT_TRUE(HasExactLine(c.priority, c.line));
    log_.Clear();
    encoder_->EndEncode();
    EXPECT_FALSE(HasLine("停止共享屏幕编码")) << "a failed start leaves the encoder idle";
    c.repair(this);
    ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
    encoder_->EndEncode();
  }
}

// Thread creation fails through the layer's controls only: the system's CreateThread cannot be
// made to fail from a test.
#ifndef _WIN32
TEST_F(ControlTest, FailedShareProcStartStopsTheStartedManager) {
  Win32Test_FailNextThreadCreation(8);
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 0);
  EXPECT_EQ(mgr_.starts(), 1);
  EXPECT_EQ(mgr_.stops(), 1);
}

// Fails the next thread creation when the start asks for the recording state: by then the
// new path's capture thread runs, paused, and ShareProc is the thread that cannot start.
class ShareProcFailingRecorder : public RecordingRecorder {
 public:
  int GetRecordState() override {
    if (armed.exchange(false)) {
      before_failure();
      Win32Test_FailNextThreadCreation(8);
    }
    return RecordingRecorder::GetRecordState();
  }
  std::atomic<bool> armed{true};
  std::function<void()> before_failure;
};

TEST_F(ControlTest, FailedShareProcStartOnTheNewPathEndsThePausedCaptureThread) {
  capture2020_.fail_create = false;
  ShareProcFailingRecorder recorder;
  recorder.before_failure = [this] {
    // Let the capture thread reach its wait on the run event of the paused share.
    for (int i = 0; i < 200 && !HasLine("进入新的捕获屏幕线程"); ++i)
      usleep(5000);
    usleep(50 * 1000);
  };
  EXPECT_EQ(encoder_->StartEncode(1, 37, 5, 0, &recorder), 0);  // returns: no wait on a paused loop
  EXPECT_TRUE(HasExactLine("DEBUG", "创建编码线程失败 err=8"));
  EXPECT_TRUE(HasLine("退出新的捕获屏幕线程"));
  EXPECT_EQ(capture2020_.uninits(), 1);
  EXPECT_EQ(capture2020_.destroyed(), 1);
  encoder_->SetScreenRecord(nullptr);
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  encoder_->EndEncode();
}
#endif

TEST_F(ControlTest, SecondStartDuringLegacyShareIsRefusedAndShareGoesOn) {
  UseVirtualClock();
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  EXPECT_EQ(encoder_->StartEncode(3, 20, 10, 0, nullptr), 0);
  EXPECT_EQ(mgr_.initializes(), 1);
  EXPECT_EQ(mgr_.share_desktop(), std::vector<int>({0}));
  encoder_->EnableEncode(true);
  ASSERT_TRUE(mgr_.WaitUntil([&] { return mgr_.captures() >= 2; }));
  encoder_->EndEncode();
  EXPECT_EQ(CountLines("ShareProc线程退出"), 1);
}

TEST_F(ControlTest, SecondStartDuringNewShareIsRefused) {
  capture2020_.fail_create = false;
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  log_.Clear();
  EXPECT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 0);
  EXPECT_TRUE(HasExactLine("DEBUG", "屏幕捕获线程已经在运行中"));
  EXPECT_EQ(capture2020_.created(), 1);
  EXPECT_EQ(mgr_.created(), 0);
  encoder_->EndEncode();
  EXPECT_EQ(CountLines("ShareProc线程退出"), 0);
  EXPECT_EQ(CountLines("离开新的编码线程"), 1);
  EXPECT_EQ(capture2020_.destroyed(), 1);
}

TEST_F(ControlTest, ResetEncoderOnIdleEncoderRefusesTheNextLegacyStart) {
  encoder_->ResetEncoder();  // leaves a converter behind
  log_.Clear();
  EXPECT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 0);
  EXPECT_FALSE(HasLine("m_pScreenCaptureMgr")) << "refused without a line";
  EXPECT_EQ(mgr_.initializes(), 0);
}

TEST_F(ControlTest, LegacyProcessOperationsReachTheManager) {
  // Added before the first start, when no manager exists yet: the start hands it over.
  encoder_->AddShareProcess(5, nullptr);
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  encoder_->AddShareProcess(42, nullptr);
  encoder_->AddShareProcess(42, nullptr);
  encoder_->RemoveShareProcess(42);
  EXPECT_EQ(mgr_.added(), std::vector<DWORD>({5, 42, 42}));
  EXPECT_EQ(mgr_.removed(), std::vector<DWORD>({42}));
  encoder_->EndEncode();

  // The next share hands over only its own processes, the one added before it included.
  encoder_->AddShareProcess(6, nullptr);
  ASSERT_EQ(encoder_->StartEncode(2, 37, 5, 0, nullptr), 1);
  EXPECT_EQ(mgr_.added(), std::vector<DWORD>({5, 42, 42, 6, 6}))
      << "once when added to the existing manager, once at the start";
  encoder_->EndEncode();
}

TEST_F(ControlTest, NewPathProcessOperationsReachTheCaptureObject) {
  capture2020_.fail_create = false;
  // Added before the start: its window reaches the capture object when that is created.
  encoder_->AddShareProcess(7, reinterpret_cast<HWND>(0x70));
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  encoder_->AddShareProcess(GetCurrentProcessId(), reinterpret_cast<HWND>(0x71));
  EXPECT_EQ(capture2020_.share_windows(), std::vector<HWND>({reinterpret_cast<HWND>(0x70)}))
      << "only the first window of the listed processes is handed over";
  // The host's own windows are off from the start of a process share whose list lacks the
  // host's process, and on once the host lists it; a removal turns them off.
  EXPECT_EQ(capture2020_.share_self(), std::vector<int>({0, 1}));
  encoder_->RemoveShareProcess(99);
  EXPECT_EQ(capture2020_.share_self(), std::vector<int>({0, 1, 0}));
  capture2020_.point_result = true;
  POINT pt{3, 4};
  EXPECT_EQ(encoder_->IsPointShared(&pt), 1);
  encoder_->EndEncode();

  // After the end the list is empty: a process share shows nothing until the first process
  // of the next share brings its window; one without a window changes nothing.
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  encoder_->AddShareProcess(8, nullptr);
  encoder_->AddShareProcess(9, reinterpret_cast<HWND>(0x90));
  EXPECT_EQ(capture2020_.share_windows(),
            std::vector<HWND>({reinterpret_cast<HWND>(0x70), CAPTURE2020_SHARE_NOTHING,
                               CAPTURE2020_SHARE_NOTHING, reinterpret_cast<HWND>(0x90)}));
  encoder_->EndEncode();

  // A desktop share shows the desktop, the host's windows included.
  ASSERT_EQ(encoder_->StartEncode(3, 37, 5, 0, nullptr), 1);
  EXPECT_EQ(capture2020_.share_windows().back(), nullptr);
  encoder_->EndEncode();
  // So does a process share whose list holds the host's process from its start.
  encoder_->AddShareProcess(GetCurrentProcessId(), reinterpret_cast<HWND>(0x50));
  ASSERT_EQ(encoder_->StartEncode(2, 37, 5, 0, nullptr), 1);
  encoder_->EndEncode();
  EXPECT_EQ(capture2020_.share_self(), std::vector<int>({0, 1, 0, 0}))
      << "off once more at the start of the second process share only";
}

}  // namespace
}  // namespace kse::test
