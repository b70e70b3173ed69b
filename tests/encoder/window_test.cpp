// The encoder's window queries and the desktop format, with windows of this process: headless
// windows of the layer on Linux, windows on the desktop on Windows.
#include "encoder_fixture.h"
#include "win32/kernel.h"
#include "win32/user.h"
#ifdef _WIN32
#include "testing/windows_test_window.h"
#endif

namespace kse::test {
namespace {

#ifdef _WIN32
// Exercises the window list, the desktop size update and the vanished-window notice against
// recording objects from the base fixture, with a window of this process as the shared one. Both
// variants of the fixture offer window_ and VanishWindow, so the tests below are written once for
// both platforms. Unless a test clears capture2020_.fail_create, StartEncode takes the legacy path
// through mgr_.
class WindowTest : public EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    test_window_ = std::make_unique<kse::testing::TestWindow>(0, 0, 64, 32);
    window_ = test_window_->hwnd();
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    test_window_.reset();
    EncoderTest::TearDown();
  }
  // The window goes as if its owner had destroyed it.
  bool VanishWindow() { return DestroyWindow(window_) != 0; }
  std::unique_ptr<kse::testing::TestWindow> test_window_;
  HWND window_ = nullptr;
};
#else
LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

class WindowTest : public EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    WNDCLASSA cls{};
    cls.lpfnWndProc = WindowProc;
    // SetUp runs once per test, so this name is registered again each time. The result is not
    // tested: a class that cannot be used shows as the null window below.
    cls.lpszClassName = "kse-encoder-test";
    RegisterClassA(&cls);
    window_ = CreateWindowExA(WS_EX_LAYER_MEMORY, "kse-encoder-test", "", 0, 0, 0, 64, 32, nullptr,
                              nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    // A test may already have made the window vanish.
    if (IsWindow(window_))
      DestroyWindow(window_);
    Win32Test_SetDesktopSize(0, 0);
    EncoderTest::TearDown();
  }
  bool VanishWindow() { return Win32Test_VanishWindow(window_) != 0; }
  HWND window_ = nullptr;
};
#endif

TEST_F(WindowTest, WindowSharedWhileItsProcessIsInTheList) {
  EXPECT_EQ(encoder_->IsWindowShared(window_), 0) << "new object";
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  EXPECT_EQ(encoder_->IsWindowShared(window_), 0);
  encoder_->AddShareProcess(GetCurrentProcessId(), window_);
  // A process added twice still answers 1, not 2.
  encoder_->AddShareProcess(GetCurrentProcessId(), window_);
  EXPECT_EQ(encoder_->IsWindowShared(window_), 1);
  encoder_->RemoveShareProcess(GetCurrentProcessId());
  EXPECT_EQ(encoder_->IsWindowShared(window_), 1) << "removing leaves the list as it is";
  // A handle that was never added gets 0 even while the list has an entry.
  EXPECT_EQ(encoder_->IsWindowShared(reinterpret_cast<HWND>(0x5150)), 0);
  encoder_->EndEncode();
  EXPECT_EQ(encoder_->IsWindowShared(window_), 0) << "the end empties the list";

  // Added before a legacy start: the process belongs to the share that starts.
  encoder_->AddShareProcess(GetCurrentProcessId(), window_);
  // The list answers without a running share, and the start below must keep the entry.
  EXPECT_EQ(encoder_->IsWindowShared(window_), 1);
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  EXPECT_EQ(encoder_->IsWindowShared(window_), 1);
  encoder_->EndEncode();
  EXPECT_EQ(encoder_->IsWindowShared(window_), 0);
}

TEST_F(WindowTest, UpdateDesktopFormatFeedsTheDesktopSize) {
  // During a legacy share the manager reports the desktop's format, between its pictures.
  if (!UseDesktopSize(1366, 768)) GTEST_SKIP() << "the desktop cannot be made 1366 x 768 here";
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  // The zeros carry no size: the width checked further down comes from the desktop.
  encoder_->UpdateDesktopFormat(0, 0);
  EXPECT_EQ(mgr_.refreshes(), 1);
  EXPECT_TRUE(codec_.creates().empty());
  encoder_->EndEncode();

  // Otherwise the desktop size is taken into use here.
  encoder_->UpdateDesktopFormat(0, 0);
  encoder_->UpdateDesktopFormat(0, 0);
  // 1366 is cut by 1366 % 8 = 6 to 1360, so the desktop never equals the size in use and both
  // calls create a codec.
  ASSERT_EQ(codec_.creates().size(), 2u) << "a size that is cut counts as new every time";
  EXPECT_EQ(codec_.creates().back().bih.biWidth, 1360);
  // 24-bit rows of 1360 * 3 = 4080 bytes need no padding, which gives 3133440 bytes.
  EXPECT_EQ(converters_.inits().back().bih.biSizeImage, 1360u * 768 * 3);

  ASSERT_TRUE(UseDesktopSize(1280, 720));
  encoder_->UpdateDesktopFormat(0, 0);
  encoder_->UpdateDesktopFormat(0, 0);
  // 1280 is a multiple of 8 and stays uncut: the first call adds the third codec, the second finds
  // nothing new.
  EXPECT_EQ(codec_.creates().size(), 3u);
  EXPECT_EQ(codec_.creates().back().bih.biWidth, 1280);
  // Still the one from the share: without a share the manager is not asked.
  EXPECT_EQ(mgr_.refreshes(), 1);
}

TEST_F(WindowTest, VanishedSharedWindowNotifiesTheHost) {
  // Lets the new capture path start, whose thread watches the shared window.
  capture2020_.fail_create = false;
  capture2020_.screen_width = 64;
  capture2020_.screen_height = 32;
  RecordingNotify notify;
  encoder_->SetShareNotify(&notify);
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  encoder_->AddShareProcess(GetCurrentProcessId(), window_);
  EXPECT_EQ(capture2020_.share_windows().back(), window_);
  encoder_->EnableEncode(true);
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.captures() >= 3; }));
  EXPECT_TRUE(notify.events().empty());

  ASSERT_TRUE(VanishWindow());
  ASSERT_TRUE(notify.WaitUntil([&] { return !notify.events().empty(); }));
  // Compares the whole list, so a second notice for the same window would fail too.
  EXPECT_EQ(notify.events(), std::vector<int>({SHARE_NOTIFY_WINDOW_GONE}));
  // The thread must leave by itself, before EndEncode could stop it.
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return HasLine("退出新的捕获屏幕线程"); }));
  encoder_->EndEncode();
  // notify lives on this test's stack while encoder_ belongs to the fixture, so the pointer is
  // taken back here.
  encoder_->SetShareNotify(nullptr);
}

TEST_F(WindowTest, WithoutNotificationObjectTheWindowIsNotTested) {
  capture2020_.fail_create = false;
  capture2020_.screen_width = 64;
  capture2020_.screen_height = 32;
  ASSERT_EQ(encoder_->StartEncode(1, 37, 5, 0, nullptr), 1);
  encoder_->AddShareProcess(GetCurrentProcessId(), window_);
  // Gone before encoding is enabled, so the captures counted below run without the window.
  ASSERT_TRUE(VanishWindow());
  encoder_->EnableEncode(true);
  const int captures = capture2020_.captures();
  // Twenty more captures show that the loop goes on.
  ASSERT_TRUE(capture2020_.WaitUntil([&] { return capture2020_.captures() >= captures + 20; }));
  EXPECT_FALSE(HasLine("退出新的捕获屏幕线程"));
  encoder_->EndEncode();
}

}  // namespace
}  // namespace kse::test
