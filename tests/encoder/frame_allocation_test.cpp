// The per-frame paths of the encoder allocate nothing: once a share runs, a picture goes from
// capture to the sink without a heap allocation, on the new path (capture thread, pool,
// encode loop) and on the legacy path (cut, conversion, encoding).
//
// Its own binary: it replaces the global allocation functions to count the process's
// allocations, and binds fakes that allocate nothing per call (the recording fakes of the
// other encoder tests keep every call and packet).
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "encoder_fixture.h"
#include "platform/codec.h"
#include "platform/converters.h"
#include "platform/screen_capture2020.h"

namespace {

std::atomic<unsigned long long> g_allocations{0};

void* CountedAllocation(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = malloc(size != 0 ? size : 1);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) {
  return CountedAllocation(size);
}
void* operator new[](size_t size) {
  return CountedAllocation(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return malloc(size != 0 ? size : 1);
}
void operator delete(void* p) noexcept {
  free(p);
}
void operator delete[](void* p) noexcept {
  free(p);
}
void operator delete(void* p, size_t) noexcept {
  free(p);
}
void operator delete[](void* p, size_t) noexcept {
  free(p);
}

namespace kse::test {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 32;

// Codec: every frame 8 bytes, the first of a handle a key frame.
std::atomic<int> g_frames_of_handle{0};
uint32_t QuietCreate(int, const BITMAPINFOHEADER*, const EncodeParam*, int) {
  g_frames_of_handle = 0;
  return 1;
}
int QuietEncode(uint32_t, EncodeFrameParam* p) {
  memset(p->pOut, 0x5A, 8);
  p->nOutLen = 8;
  p->byKeyFrame = g_frames_of_handle.fetch_add(1) == 0 ? 1 : 0;
  return 1;
}
void QuietDestroy(uint32_t* handle) {
  *handle = 0;
}
const platform::CodecEntryPoints kQuietCodec = {QuietCreate, QuietEncode, QuietDestroy, nullptr,
                                                nullptr,     nullptr,     nullptr};

// Converter: its output picture is made by Init, once per format.
class QuietImageConvert final : public ISuperImageConvert {
 public:
  void Init(BITMAPINFOHEADER, int w, int h, int) override {
    out_.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
  }
  unsigned char* Convert(unsigned char* src, int) override {
    out_[0] = src[0];
    return out_.data();
  }
  void Release() override { delete this; }

 private:
  std::vector<unsigned char> out_;
};
ISuperImageConvert* QuietCreateImage() {
  return new QuietImageConvert();
}
const platform::ConverterEntryPoints kQuietConverters = {QuietCreateImage, nullptr};

// New capture object: a fresh picture of the capture size at every call, a millisecond apart.
class QuietCapture2020 final : public IScreenCapture2020 {
 public:
  bool InitCapture(int) override { return true; }
  void UninitCapture() override {}
  void SetShareWindow(HWND) override {}
  void SetShareSelf(int) override {}
  bool IsPointShared(int, int) override { return true; }
  void SetSwitchA(int) override {}
  void SetSwitchB(int) override {}
  void SetCaptureSize(int w, int h) override {
    width_ = w;
    height_ = h;
  }
  int GetScreenWidth() override { return kWidth; }
  int GetScreenHeight() override { return kHeight; }
  void SetFrameRate(int) override {}
  int64_t CaptureFrame(unsigned char* buffer, int) override {
    Sleep(1);
    memset(buffer, ++picture_, static_cast<size_t>(width_) * height_ * 3 / 2);
    return 1;
  }
  void AbandonDisplay() override {}

 private:
  int width_ = 0;
  int height_ = 0;
  unsigned char picture_ = 0;
};
QuietCapture2020* g_quiet_capture = nullptr;
IScreenCapture2020* QuietCreateCapture() {
  return g_quiet_capture;
}
void QuietDestroyCapture(IScreenCapture2020*) {}
const platform::ScreenCapture2020EntryPoints kQuietCapture2020 = {QuietCreateCapture,
                                                                  QuietDestroyCapture};

// Sink: counts frame packets and wakes a waiter.
class CountingSink final : public IScreenDataTran {
 public:
  int SendScreenData(unsigned char*, int, int nKind) override {
    if (nKind == SCREEN_DATA_FRAME || nKind == SCREEN_DATA_KEYFRAME) {
      std::lock_guard<std::mutex> lock(mu_);
      ++frames_;
      cv_.notify_all();
    }
    return 1;
  }
  bool WaitForFrames(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_ >= n; });
  }
  int frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0;
};

class FrameAllocationTest : public EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    platform::SetCodecForTesting(&kQuietCodec);
    platform::SetConvertersForTesting(&kQuietConverters);
    encoder_->SetDataTran(&quiet_sink_);
  }
  void TearDown() override {
    EncoderTest::TearDown();
    platform::SetScreenCapture2020ForTesting(nullptr);
    platform::SetConvertersForTesting(nullptr);
    platform::SetCodecForTesting(nullptr);
  }

  CountingSink quiet_sink_;
};

TEST_F(FrameAllocationTest, NewPathHandsPicturesFromCaptureToSinkWithoutAllocating) {
  QuietCapture2020 capture;
  g_quiet_capture = &capture;
  platform::SetScreenCapture2020ForTesting(&kQuietCapture2020);
  ASSERT_EQ(encoder_->StartEncode(3, 37, 30, 0, nullptr), 1);
  encoder_->EnableEncode(true);
  ASSERT_TRUE(encoder_->ResetEncoder());  // the codec at the capture size

  // Past the share's first frames (its set-up, the first key frame and format packet).
  ASSERT_TRUE(quiet_sink_.WaitForFrames(10));
  const unsigned long long before = g_allocations.load();
  const int frames_before = quiet_sink_.frames();
  ASSERT_TRUE(quiet_sink_.WaitForFrames(frames_before + 40));
  const unsigned long long after = g_allocations.load();
  const int frames_after = quiet_sink_.frames();
  encoder_->EndEncode();
  g_quiet_capture = nullptr;

  EXPECT_EQ(after - before, 0u) << "over " << frames_after - frames_before << " frames";
}

TEST_F(FrameAllocationTest, LegacyPicturesAreCutConvertedAndSentWithoutAllocating) {
  struct Case {
    int width;  // 70: not a multiple of 8, so every picture is cut into the crop buffer
  } cases[] = {{kWidth}, {70}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    ASSERT_EQ(encoder_->StartEncode(3, 37, 5, 0, nullptr), 1);
    // ShareProc logs as it starts, then waits for EnableEncode, which never comes here.
    ASSERT_TRUE(mgr_.WaitUntil([&] { return HasLine("屏幕共享编码器线程 ShareProc 创建成功"); }));
    ScreenCaptureFormat format{0, static_cast<WORD>(c.width), kHeight, 24, 0};
    const int pitch = (c.width * 3 + 3) / 4 * 4;
    encoder_->OnCaptureFormat(&format, pitch * kHeight);
    std::vector<unsigned char> picture(static_cast<size_t>(pitch) * kHeight, 7);
    for (int i = 0; i < 5; ++i)
      encoder_->OnCaptureFrame(picture.data());

    const int frames_before = quiet_sink_.frames();
    const unsigned long long before = g_allocations.load();
    for (int i = 0; i < 40; ++i)
      encoder_->OnCaptureFrame(picture.data());
    const unsigned long long after = g_allocations.load();
    EXPECT_EQ(quiet_sink_.frames(), frames_before + 40);
    encoder_->EndEncode();
    log_.Clear();

    EXPECT_EQ(after - before, 0u);
  }
}

}  // namespace
}  // namespace kse::test
