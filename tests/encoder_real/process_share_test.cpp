// A process share shows the windows of the listed processes and nothing else, whatever the
// order of the host's calls and whatever lies over the shared window, and a later share never
// shows the processes of an earlier one.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "share_fixture.h"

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

// Windows that appear over the shared one during a share: another program's, the host's own
// (this test is the host; the server names this process as the maker of a window without
// _NET_WM_PID) and a popup of the shared process.
struct CoverCase {
  const char* name;
  bool legacy;
  int share_mode;
};

void PrintTo(const CoverCase& c, std::ostream* os) {
  *os << c.name;
}

class CoveredShareTest : public ProcessShareTest, public ::testing::WithParamInterface<CoverCase> {
 protected:
  // Points of every frame decoded so far, from the first packet on, that show rgb; the
  // largest count of one frame, and the count of the last frame.
  struct Count {
    int most = 0;
    int last = 0;
  };
  Count CountInEveryFrame(uint32_t rgb) {
    StreamDecoder decoder;
    Count count;
    const Yuv want = RgbToYuv(rgb);
    auto near = [&](const Yuv& got) {
      return std::abs(got.y - want.y) <= kColourTolerance &&
             std::abs(got.u - want.u) <= kColourTolerance &&
             std::abs(got.v - want.v) <= kColourTolerance;
    };
    for (const Packet& packet : sink_.Packets()) {
      const int decoded = decoder.frames_decoded();
      EXPECT_TRUE(decoder.Feed(packet));
      if (decoder.frames_decoded() == decoded)
        continue;
      int n = 0;
      for (int y = 0; y < decoder.height(); ++y) {
        for (int x = 0; x < decoder.width(); ++x) {
          n += near(SampleI420(decoder.picture(), decoder.width(), decoder.height(), x, y)) ? 1 : 0;
        }
      }
      count.most = std::max(count.most, n);
      count.last = n;
    }
    return count;
  }
  // Lets the share show what the screen shows now.
  void Settle(bool legacy) {
    const size_t frames = sink_.FrameCount();
    ASSERT_TRUE(sink_.WaitForFrames(frames + (legacy ? 3 : 1), kWaitMs));
    if (!legacy) {
      ASSERT_TRUE(WaitQuiet(500, kWaitMs));
    }
  }
};

TEST_P(CoveredShareTest, WindowsOverTheSharedOneShowOnlyWhenOfAListedProcess) {
  const CoverCase c = GetParam();
  if (c.legacy)
    ForceLegacyPath();
  ASSERT_NO_FATAL_FAILURE(StartScene());
  ASSERT_EQ(encoder_->StartEncode(c.share_mode, 37, kFps, 0, nullptr), 1);
  encoder_->AddShareProcess(kSharedPid, AsHwnd(shared_));
  ASSERT_NO_FATAL_FAILURE(RunShare(c.legacy));

  // All three lie inside the shared window (100, 100) to (300, 250).
  constexpr uint32_t kForeign = 0x00FFFF, kOwn = 0x00FF00, kPopup = 0xFFFF00;
  screen_->AddWindow(120, 120, 100, 80, kForeign, kOtherPid);
  screen_->AddWindow(230, 120, 60, 40, kOwn);
  screen_->AddWindow(230, 180, 50, 50, kPopup, kSharedPid);
  ASSERT_NO_FATAL_FAILURE(Settle(c.legacy));
  EXPECT_EQ(CountInEveryFrame(kForeign).most, 0) << "another program's window";
  EXPECT_EQ(CountInEveryFrame(kOwn).most, 0) << "the host's window, its process not listed";
  EXPECT_GE(CountInEveryFrame(kPopup).last, 50 * 50 * 9 / 10);
  ASSERT_NO_FATAL_FAILURE(
      ExpectSharedPoints(640, 480,
                         {{"shared window", 150, 230, true, 0xFF0000},
                          {"another program's window", 170, 160, false, 0},
                          {"the host's window", 260, 140, false, 0},
                          {"popup of the shared process", 255, 205, true, kPopup}}));

  // The host lists its own process: its window shows from then on.
  encoder_->AddShareProcess(static_cast<DWORD>(getpid()), nullptr);
  ASSERT_NO_FATAL_FAILURE(Settle(c.legacy));
  EXPECT_GE(CountInEveryFrame(kOwn).last, 60 * 40 * 9 / 10);
  EXPECT_EQ(CountInEveryFrame(kForeign).most, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectSharedPoints(640, 480,
                                             {{"the host's window", 260, 140, true, kOwn},
                                              {"another program's window", 170, 160, false, 0}}));
  encoder_->EndEncode();
  EXPECT_TRUE(StreamIsWellFormed(sink_.Packets(), 1));
}

INSTANTIATE_TEST_SUITE_P(Modes,
                         CoveredShareTest,
                         ::testing::Values(CoverCase{"NewPathMode1", false, 1},
                                           CoverCase{"NewPathMode2", false, 2},
                                           CoverCase{"LegacyMode1", true, 1},
                                           CoverCase{"LegacyMode2", true, 2}),
                         [](const ::testing::TestParamInfo<CoverCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kse::real_test
