// A process share shows the windows of the listed processes and nothing else, whatever the
// order of the host's calls, and a later share never shows the processes of an earlier one.
#include <ostream>
#include <string>
#include <vector>

#include "tests/encoder_real/share_fixture.h"

namespace kse::real_test {
namespace {

constexpr long kSharedPid = 4242, kOtherPid = 5151;

// When the host adds the shared process, relative to StartEncode.
enum class Order { kBefore, kAfter, kBeforeAndAfter, kWithoutWindow };

struct OrderCase {
  const char* name;
  bool legacy;
  Order order;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ProcessShareTest : public ShareTest {
 protected:
  // A white root (so that masking shows as black), the shared process's red window and
  // another process's blue one.
  void StartScene() {
    ASSERT_NO_FATAL_FAILURE(Start(640, 480, "-wr"));
    shared_ = screen_->AddWindow(100, 100, 200, 150, 0xFF0000, kSharedPid);
    other_ = screen_->AddWindow(400, 100, 150, 150, 0x0000FF, kOtherPid);
  }

  // Runs the share until its pictures show the screen as it is: the new path falls quiet,
  // the legacy path sends every frame.
  void RunShare(bool legacy) {
    encoder_->UpdateDesktopFormat(0, 0);
    encoder_->EnableEncode(true);
    ASSERT_TRUE(sink_.WaitForFrames(legacy ? 3 : 1, kWaitMs));
    if (!legacy) {
      ASSERT_TRUE(WaitQuiet(500, kWaitMs));
    }
  }

  XWindow shared_ = 0;
  XWindow other_ = 0;
};

class ProcessShareOrderTest : public ProcessShareTest,
                              public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ProcessShareOrderTest, ShowsOnlyTheListedProcess) {
  const OrderCase c = GetParam();
  if (c.legacy)
    ForceLegacyPath();
  ASSERT_NO_FATAL_FAILURE(StartScene());
  const HWND window = c.order == Order::kWithoutWindow ? nullptr : AsHwnd(shared_);
  if (c.order != Order::kAfter)
    encoder_->AddShareProcess(kSharedPid, window);
  ASSERT_EQ(encoder_->StartEncode(1, 37, kFps, 0, nullptr), 1);
  if (c.order == Order::kAfter || c.order == Order::kBeforeAndAfter)
    encoder_->AddShareProcess(kSharedPid, window);
  ASSERT_NO_FATAL_FAILURE(RunShare(c.legacy));

  // The new path shows the process's window; without one it shows nothing. The legacy
  // manager finds the process's windows itself.
  const bool shown = c.legacy || c.order != Order::kWithoutWindow;
  ASSERT_NO_FATAL_FAILURE(ExpectSharedPoints(640, 480,
                                             {{"shared process", 200, 175, shown, 0xFF0000},
                                              {"other process", 475, 175, false, 0x0000FF},
                                              {"root", 50, 400, false, 0xFFFFFF}}));
  EXPECT_EQ(encoder_->IsWindowShared(AsHwnd(shared_)), 1);
  EXPECT_EQ(encoder_->IsWindowShared(AsHwnd(other_)), 0);
  encoder_->EndEncode();
  EXPECT_TRUE(StreamIsWellFormed(sink_.Packets(), 1));
}

INSTANTIATE_TEST_SUITE_P(
    Orders,
    ProcessShareOrderTest,
    ::testing::Values(OrderCase{"NewPathAddedBefore", false, Order::kBefore},
                      OrderCase{"NewPathAddedAfter", false, Order::kAfter},
                      OrderCase{"NewPathAddedBeforeAndAfter", false, Order::kBeforeAndAfter},
                      OrderCase{"NewPathWithoutWindow", false, Order::kWithoutWindow},
                      OrderCase{"LegacyAddedBefore", true, Order::kBefore},
                      OrderCase{"LegacyAddedBeforeAndAfter", true, Order::kBeforeAndAfter}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

class ProcessCarryOverTest : public ProcessShareTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProcessCarryOverTest, SecondShareShowsOnlyItsOwnProcess) {
  const bool legacy = GetParam();
  if (legacy)
    ForceLegacyPath();
  ASSERT_NO_FATAL_FAILURE(StartScene());
  ASSERT_EQ(encoder_->StartEncode(1, 37, kFps, 0, nullptr), 1);
  encoder_->AddShareProcess(kSharedPid, AsHwnd(shared_));
  ASSERT_NO_FATAL_FAILURE(RunShare(legacy));
  encoder_->EndEncode();

  sink_.Clear();
  ASSERT_EQ(encoder_->StartEncode(1, 37, kFps, 0, nullptr), 1);
  encoder_->AddShareProcess(kOtherPid, AsHwnd(other_));
  ASSERT_NO_FATAL_FAILURE(RunShare(legacy));
  ASSERT_NO_FATAL_FAILURE(ExpectSharedPoints(640, 480,
                                             {{"first share's process", 200, 175, false, 0xFF0000},
                                              {"this share's process", 475, 175, true, 0x0000FF},
                                              {"root", 50, 400, false, 0xFFFFFF}}));
  EXPECT_EQ(encoder_->IsWindowShared(AsHwnd(shared_)), 0);
  EXPECT_EQ(encoder_->IsWindowShared(AsHwnd(other_)), 1);
  encoder_->EndEncode();
}

INSTANTIATE_TEST_SUITE_P(Paths, ProcessCarryOverTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Legacy" : "NewPath");
                         });

}  // namespace
}  // namespace kse::real_test
