// Host threads that call into a running share while it works: a host reporting every
// screen-size change of a resize storm, and a host that serialises its encoder calls with
// the same lock that its sink takes.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/encoder_real/share_fixture.h"

namespace kse::real_test {
namespace {

constexpr int kBand = 320;  // width of the black band of the resize storm's screen

std::vector<uint8_t> FormatOf(int width, int height) {
  return {1, static_cast<uint8_t>(width & 0xFF), static_cast<uint8_t>(width >> 8),
          static_cast<uint8_t>(height & 0xFF), static_cast<uint8_t>(height >> 8)};
}

bool IsFormatOf(const Packet& p, int width, int height) {
  const std::vector<uint8_t> head = FormatOf(width, height);
  return p.kind == SCREEN_DATA_FORMAT && p.bytes.size() == 13 &&
         std::equal(head.begin(), head.end(), p.bytes.begin());
}

class HostThreadsTest : public ShareTest {
 protected:
  void Resize(int width, int height) {
    const std::string command = "xrandr -d " + server_->display() + " --output screen --off --fb " +
                                std::to_string(width) + "x" + std::to_string(height) +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
};

TEST_F(HostThreadsTest, ResizeStormConvertsEveryPictureInItsOwnFormat) {
  ForceLegacyPath();
  // A white screen with a black band on the left: a picture converted in another format
  // than its own shows the band at other places.
  ASSERT_NO_FATAL_FAILURE(Start(1920, 1080, "-wr"));
  screen_->AddWindow(0, 0, kBand, 1080, 0x000000);
  ASSERT_EQ(encoder_->StartEncode(3, 37, kFps, 0, nullptr), 1);
  encoder_->UpdateDesktopFormat(0, 0);
  encoder_->EnableEncode(true);
  ASSERT_TRUE(sink_.WaitForFrames(1, kWaitMs));

  // The host reports the desktop as fast as it can while the screen grows and shrinks.
  std::atomic<bool> stop{false};
  std::thread host([&] {
    while (!stop.load()) {
      encoder_->UpdateDesktopFormat(0, 0);
      usleep(200);
    }
  });
  struct Size {
    int width, height;
  };
  for (int round = 0; round < 12; ++round) {
    for (const Size& s : {Size{640, 480}, Size{1920, 1080}}) {
      SCOPED_TRACE("round " + std::to_string(round) + " " + std::to_string(s.width));
      const size_t before = sink_.Count();
      ASSERT_NO_FATAL_FAILURE(Resize(s.width, s.height));
      // The new size's format and a frame after it.
      ASSERT_TRUE(sink_.WaitFor(
          [&](const std::vector<Packet>& p) {
            size_t i = before;
            while (i < p.size() && !IsFormatOf(p[i], s.width, s.height))
              ++i;
            return i + 2 < p.size();
          },
          kWaitMs));
    }
  }
  stop = true;
  host.join();
  encoder_->EndEncode();

  // Every frame decodes at the size its format announced, and shows the screen.
  const std::vector<Packet> packets = sink_.Packets();
  EXPECT_TRUE(StreamIsWellFormed(packets, 1));
  StreamDecoder decoder;
  int checked = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_TRUE(decoder.Feed(packets[i])) << "packet " << i;
    if (packets[i].kind == SCREEN_DATA_FORMAT)
      continue;
    const int w = decoder.width(), h = decoder.height();
    ASSERT_TRUE(w == 640 || w == 1920) << "packet " << i << ": " << w << "x" << h;
    ASSERT_EQ(h, w == 640 ? 480 : 1080) << "packet " << i;
    std::vector<uint32_t> screen(static_cast<size_t>(w) * h, 0xFFFFFF);
    for (int y = 0; y < h; ++y)
      std::fill_n(screen.begin() + static_cast<size_t>(y) * w, kBand, 0x000000);
    ASSERT_GE(LumaPsnr(decoder.picture(), w, h, screen, w, 0), 35.0) << "packet " << i;
    ++checked;
  }
  EXPECT_GT(checked, 48);
}

// A sink that takes the lock the host holds around its encoder calls.
class LockingSink : public IScreenDataTran {
 public:
  explicit LockingSink(std::mutex* host_lock, PacketSink* inner)
      : host_lock_(host_lock), inner_(inner) {}
  int SendScreenData(unsigned char* pData, int nLen, int nKind) override {
    std::lock_guard<std::mutex> lock(*host_lock_);
    return inner_->SendScreenData(pData, nLen, nKind);
  }

 private:
  std::mutex* host_lock_;
  PacketSink* inner_;
};

class HostLockTest : public HostThreadsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostLockTest, SinkTakingTheHostsLockNeverBlocksTheHost) {
  const bool legacy = GetParam();
  if (legacy)
    ForceLegacyPath();
  // 1366 wide: every reported format is cut, so the legacy path takes each one into use.
  ASSERT_NO_FATAL_FAILURE(Start(1366, 768));
  std::mutex host_lock;
  LockingSink sink(&host_lock, &sink_);
  encoder_->SetDataTran(&sink);
  const XWindow ticker = screen_->AddWindow(10, 10, 100, 100, 0x000000);
  // Like EndEncode, StartEncode comes while no sink call can be in progress.
  ASSERT_EQ(encoder_->StartEncode(3, 37, kFps, 0, nullptr), 1);
  encoder_->UpdateDesktopFormat(0, 0);
  encoder_->EnableEncode(true);
  // The host keeps calling while frames, key frames and format packets go out.
  MustReturnWithin(
      "the host's calls under its own lock",
      [&] {
        POINT pt{20, 20};
        for (int i = 0; i < 60; ++i) {
          screen_->Fill(ticker, 0, 0, 100, 100, (i & 1) ? 0xFFFFFF : 0x0000FF);
          std::lock_guard<std::mutex> lock(host_lock);
          encoder_->UpdateDesktopFormat(0, 0);
          if (i % 20 == 0)
            encoder_->ResetEncoder();
          encoder_->IsPointShared(&pt);
          usleep(10000);
        }
      },
      60000);
  EXPECT_GE(sink_.FrameCount(), 2u) << "frames went out while the host called";
  // EndEncode waits for the sink calls in progress, so a host calls it without the lock that
  // its sink takes.
  MustReturnWithin("EndEncode", [&] { encoder_->EndEncode(); }, 10000);
  EXPECT_TRUE(StreamIsWellFormed(sink_.Packets(), 1));
}

INSTANTIATE_TEST_SUITE_P(Paths, HostLockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Legacy" : "NewPath");
                         });

}  // namespace
}  // namespace kse::real_test
