// A capture library whose display has stopped answering holds the share's thread in one of
// its calls: the end of the share gives up on the display once the thread overstays its
// bound, and then returns. An end whose threads finish in time never gives up on anything.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "encoder_fixture.h"

namespace kse::test {
namespace {

struct StallCase {
  const char* name;
  bool legacy;
  bool stalled;
  // The warning of the join that gives up: its bound at 5 frames per second (the capture
  // thread: three frame intervals and 2 s; ShareProc: a frame interval, 500 ms and 2 s).
  const char* warning;
};

class StalledDisplayTest : public EncoderTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledDisplayTest, EndEncodeGivesUpOnlyOnADisplayThatHoldsTheThread) {
  const StallCase& c = GetParam();
  RecordingNotify notify;
  encoder_->SetShareNotify(&notify);
  if (!c.legacy)
    capture2020_.fail_create = false;
  capture2020_.stall = c.stalled;
  mgr_.stall = c.stalled;
  ASSERT_EQ(encoder_->StartEncode(3, 37, 5, 0, nullptr), 1);
  encoder_->EnableEncode(true);
  // The share's thread is inside the capture library's call.
  ASSERT_TRUE(c.legacy ? mgr_.WaitUntil([&] { return mgr_.captures() > 0; })
                       : capture2020_.WaitUntil([&] { return capture2020_.captures() > 0; }));

  auto ended = std::async(std::launch::async, [&] { encoder_->EndEncode(); });
  const bool returned = ended.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "EndEncode still waits for the capture";
  if (!returned) {
    capture2020_.Unstall();  // lets the thread go, so that the test can end
    mgr_.Unstall();
  }
  ended.wait();

  const int abandons = c.legacy ? mgr_.abandons() : capture2020_.abandons();
  EXPECT_EQ(abandons, c.stalled ? 1 : 0);
  EXPECT_EQ(HasExactLine("WARN", c.warning), c.stalled);
  // The new path's capture thread reports the failed capture (the -1 that the given-up
  // display answers); never that the shared window is gone.
  const std::vector<int> events =
      c.stalled && !c.legacy ? std::vector<int>{SHARE_NOTIFY_CAPTURE_ERROR} : std::vector<int>{};
  EXPECT_EQ(notify.events(), events);
  EXPECT_FALSE(HasLine("放弃窗口层的显示连接")) << "the capture thread did not wait in the layer";
}

INSTANTIATE_TEST_SUITE_P(
    Paths,
    StalledDisplayTest,
    ::testing::Values(StallCase{"NewPathStalled", false, true,
                                "线程2600毫秒内未结束，显示服务器无响应，放弃其连接"},
                      StallCase{"NewPathHealthy", false, false,
                                "线程2600毫秒内未结束，显示服务器无响应，放弃其连接"},
                      StallCase{"LegacyStalled", true, true,
                                "线程2700毫秒内未结束，显示服务器无响应，放弃其连接"},
                      StallCase{"LegacyHealthy", true, false,
                                "线程2700毫秒内未结束，显示服务器无响应，放弃其连接"}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kse::test
