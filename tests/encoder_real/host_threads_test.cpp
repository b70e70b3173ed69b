// Host threads that call into a running share while it works: a host reporting every
// screen-size change of a resize storm, and a host that serialises its encoder calls with
// the same lock that its sink takes.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "share_fixture.h"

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

// A recording module that takes that lock too, and counts the pictures it was handed.
class LockingRecorder : public IScreenRecord {
 public:
  explicit LockingRecorder(std::mutex* host_lock) : host_lock_(host_lock) {}
  void SetShareMode(int) override { std::lock_guard<std::mutex> lock(*host_lock_); }
  void InputScreenData(unsigned char*, int) override {
    std::lock_guard<std::mutex> lock(*host_lock_);
    ++pictures;
  }
  int GetRecordState() override {
    std::lock_guard<std::mutex> lock(*host_lock_);
    return 1;
  }
  std::atomic<int> pictures{0};

 private:
  std::mutex* host_lock_;
};

class HostLockTest : public HostThreadsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostLockTest, SinkAndModuleTakingTheHostsLockNeverBlockTheHost) {
  const bool legacy = GetParam();
  if (legacy)
    ForceLegacyPath();
  // 1366 wide: every reported format is cut, so the legacy path takes each one into use.
  ASSERT_NO_FATAL_FAILURE(Start(1366, 768));
  std::mutex host_lock;
  LockingSink sink(&host_lock, &sink_);
  encoder_->SetDataTran(&sink);
  LockingRecorder recorder(&host_lock);
  const XWindow ticker = screen_->AddWindow(10, 10, 100, 100, 0x000000);
  // StartEncode and EndEncode call the recording module on the host's thread and wait for
  // the encoder's threads: the host calls them without its lock.
  ASSERT_EQ(encoder_->StartEncode(3, 37, kFps, 0, &recorder), 1);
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
  EXPECT_GE(recorder.pictures.load(), 2) << "pictures reached the module meanwhile";
  MustReturnWithin("EndEncode", [&] { encoder_->EndEncode(); }, 10000);
  EXPECT_TRUE(StreamIsWellFormed(sink_.Packets(), 1));
}

INSTANTIATE_TEST_SUITE_P(Paths, HostLockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Legacy" : "NewPath");
                         });

// Every call of the host's objects, with the thread it came on.
class CallLog {
 public:
  void Record(const char* what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({what, std::this_thread::get_id()});
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }
  // The calls from index `from` on that came on `thread`, or (elsewhere) on any other one.
  std::set<std::string> Since(size_t from, std::thread::id thread, bool elsewhere = false) {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::string> names;
    for (size_t i = from; i < calls_.size(); ++i) {
      if ((calls_[i].thread == thread) != elsewhere)
        names.insert(calls_[i].what);
    }
    return names;
  }

 private:
  struct Call {
    std::string what;
    std::thread::id thread;
  };
  std::mutex mu_;
  std::vector<Call> calls_;
};

class LoggingSink : public IScreenDataTran {
 public:
  LoggingSink(CallLog* log, PacketSink* inner) : log_(log), inner_(inner) {}
  int SendScreenData(unsigned char* pData, int nLen, int nKind) override {
    log_->Record("SendScreenData");
    return inner_->SendScreenData(pData, nLen, nKind);
  }

 private:
  CallLog* log_;
  PacketSink* inner_;
};

class LoggingRecorder : public IScreenRecord {
 public:
  explicit LoggingRecorder(CallLog* log) : log_(log) {}
  void SetShareMode(int) override { log_->Record("SetShareMode"); }
  void InputScreenData(unsigned char*, int) override { log_->Record("InputScreenData"); }
  int GetRecordState() override {
    log_->Record("GetRecordState");
    return 1;
  }

 private:
  CallLog* log_;
};

class LoggingNotify : public IScreenShareNotify {
 public:
  LoggingNotify(CallLog* log, NotifyRecorder* inner) : log_(log), inner_(inner) {}
  void OnShareNotify(int nEvent) override {
    log_->Record("OnShareNotify");
    inner_->OnShareNotify(nEvent);
  }

 private:
  CallLog* log_;
  NotifyRecorder* inner_;
};

using Calls = std::set<std::string>;

class CallerThreadTest : public HostThreadsTest, public ::testing::WithParamInterface<bool> {};

// Which of the host's objects each operation calls on the host's own thread, as the README
// says: the recording module inside StartEncode, SetScreenRecord and EndEncode, nothing inside
// any other operation; the sink, the pictures for the recording module and the notification
// object only on the encoder's own threads.
TEST_P(CallerThreadTest, HostObjectsCalledOnTheCallersThreadAreTheDocumentedOnes) {
  const bool legacy = GetParam();
  if (legacy)
    ForceLegacyPath();
  ASSERT_NO_FATAL_FAILURE(Start(640, 480));
  constexpr long kPid = 4712;
  const XWindow shared = screen_->AddWindow(20, 20, 200, 150, 0x3366CC, kPid);
  const XWindow ticker = screen_->AddWindow(40, 40, 50, 50, 0x000000, kPid);
  CallLog log;
  LoggingSink sink(&log, &sink_);
  LoggingRecorder recorder(&log);
  NotifyRecorder events;
  LoggingNotify notify(&log, &events);
  const std::thread::id host = std::this_thread::get_id();
  POINT inside{30, 30};

  struct Step {
    const char* name;
    std::function<void()> run;
    Calls on_caller;  // host objects called on the host's thread during the step
  };
  const Calls kNone;
  const Calls kModeSet = {"GetRecordState", "SetShareMode"};
  const std::vector<Step> steps = {
      {"SetDataTran", [&] { encoder_->SetDataTran(&sink); }, kNone},
      {"SetShareNotify", [&] { encoder_->SetShareNotify(&notify); }, kNone},
      {"StartEncode", [&] { ASSERT_EQ(encoder_->StartEncode(1, 37, kFps, 0, &recorder), 1); },
       kModeSet},
      {"AddShareProcess", [&] { encoder_->AddShareProcess(kPid, AsHwnd(shared)); }, kNone},
      {"UpdateDesktopFormat", [&] { encoder_->UpdateDesktopFormat(0, 0); }, kNone},
      {"EnableEncode",
       [&] {
         encoder_->EnableEncode(true);
         for (int i = 0; i < 4; ++i) {
           screen_->Fill(ticker, 0, 0, 50, 50, i % 2 ? 0xFFFFFF : 0x00FF00);
           ASSERT_TRUE(sink_.WaitForFrames(static_cast<size_t>(i + 1), kWaitMs));
         }
       },
       kNone},
      {"SetScreenRecord", [&] { encoder_->SetScreenRecord(&recorder); }, kModeSet},
      {"ResetEncoder", [&] { encoder_->ResetEncoder(); }, kNone},
      {"IsPointShared", [&] { encoder_->IsPointShared(&inside); }, kNone},
      {"IsWindowShared", [&] { encoder_->IsWindowShared(AsHwnd(shared)); }, kNone},
      {"RemoveShareProcess", [&] { encoder_->RemoveShareProcess(kPid); }, kNone},
      // The new path tells the notification object, on its capture thread, that the shared
      // window went.
      {"the shared window goes",
       [&] {
         screen_->Destroy(shared);
         if (!legacy) {
           ASSERT_TRUE(events.WaitFor(SHARE_NOTIFY_WINDOW_GONE, kWaitMs));
         }
       },
       kNone},
      {"EnableEncode(false)", [&] { encoder_->EnableEncode(false); }, kNone},
      {"EndEncode", [&] { encoder_->EndEncode(); }, {"SetShareMode"}},
      {"destroy", [&] { encoder_.reset(); }, kNone},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t from = log.size();
    ASSERT_NO_FATAL_FAILURE(step.run());
    EXPECT_EQ(log.Since(from, host), step.on_caller);
  }
  // The rest came on the encoder's threads, never on the host's.
  Calls elsewhere = {"SendScreenData", "GetRecordState", "InputScreenData"};
  if (!legacy)
    elsewhere.insert("OnShareNotify");
  EXPECT_EQ(log.Since(0, host, true), elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Paths, CallerThreadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Legacy" : "NewPath");
                         });

}  // namespace
}  // namespace kse::real_test
