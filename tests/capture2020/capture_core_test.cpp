// The capture core's pacing with a backend of the test: a still screen of 16 x 16 whose
// reads the test steers, so that what the core owes the host can be checked at each step.
#include "capture_core.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace kse::capture2020 {
namespace {

constexpr int kSide = 16;
constexpr int kWaitMs = 200;  // a call on a still screen waits this long for nothing

// A still screen: nothing changes unless the test says so; each read does what the test
// asked of it and then delivers the screen.
class StillScreen final : public CaptureCore {
 public:
  ~StillScreen() { UninitCapture(); }

  bool IsPointShared(int, int) override { return false; }

  // Runs inside the next read, before it delivers; the read fails instead when it returns
  // false.
  void OnNextRead(std::function<bool()> step) { on_next_read_ = std::move(step); }
  int reads() const { return reads_; }

 private:
  bool OpenLocked(int) override {
    screen_width_.store(kSide);
    screen_height_.store(kSide);
    return true;
  }
  void CloseLocked() override {}
  bool LostLocked() override { return false; }
  Screen CheckScreenLocked(const Settings&) override { return Screen::kSame; }
  Change WhatChangedLocked(const Settings&, bool, Clock::time_point) override {
    return Change::kNone;
  }
  Clock::time_point NextReadLocked(const Settings&, bool, Clock::time_point now) override {
    return now;
  }
  Read ReadLocked(const Settings& s,
                  bool,
                  unsigned char* buffer,
                  Clock::time_point,
                  Clock::time_point) override {
    ++reads_;
    std::function<bool()> step;
    step.swap(on_next_read_);
    if (step && !step())
      return Read::kFailed;
    return ConvertLocked(s, pixels_.data(), kSide * 4, kSide, kSide, buffer) ? Read::kDelivered
                                                                             : Read::kFailed;
  }
  void WaitLocked(const Settings&, Clock::time_point until) override {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, until, [this] { return woken_; });
    woken_ = false;
  }
  void Wake() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(kSide * kSide * 4, 0x40);
  std::function<bool()> on_next_read_;  // capture thread only
  int reads_ = 0;                       // capture thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by mutex_
};

struct OwedCase {
  const char* name;
  // What happens during the read that pays the picture owed by SetShareWindow: the host
  // changes the share again, or the read fails.
  bool change_during_read;
  bool read_fails;
  // What the next call on the still screen gives, and the one after it.
  bool next_delivers;
  bool then_delivers;
};

void PrintTo(const OwedCase& c, std::ostream* os) {
  *os << c.name;
}

class CaptureCoreOwedTest : public ::testing::TestWithParam<OwedCase> {};

TEST_P(CaptureCoreOwedTest, AnOwedPictureIsPaidOnlyByAPictureMadeAfterTheChange) {
  const OwedCase c = GetParam();
  StillScreen capture;
  ASSERT_TRUE(capture.InitCapture(0));
  std::vector<unsigned char> picture(kSide * kSide * 3 / 2);
  ASSERT_EQ(capture.CaptureFrame(picture.data(), kWaitMs), 1) << "the first picture";
  ASSERT_EQ(capture.CaptureFrame(picture.data(), kWaitMs), CAPTURE2020_NO_CHANGE);

  capture.SetShareWindow(reinterpret_cast<HWND>(0x100));  // owes a picture
  capture.OnNextRead([&] {
    if (c.change_during_read)
      capture.SetShareWindow(reinterpret_cast<HWND>(0x200));  // owes one more
    return !c.read_fails;
  });
  const int64_t during = capture.CaptureFrame(picture.data(), kWaitMs);
  EXPECT_EQ(during, c.read_fails ? kNoPicture : 2);
  EXPECT_EQ(capture.CaptureFrame(picture.data(), kWaitMs) > 0, c.next_delivers);
  EXPECT_EQ(capture.CaptureFrame(picture.data(), kWaitMs) > 0, c.then_delivers);
}

INSTANTIATE_TEST_SUITE_P(
    Reads,
    CaptureCoreOwedTest,
    ::testing::Values(OwedCase{"Delivered", false, false, false, false},
                      OwedCase{"ChangedDuringTheRead", true, false, true, false},
                      OwedCase{"Failed", false, true, true, false}),
    [](const ::testing::TestParamInfo<OwedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kse::capture2020
