// The framing's readers against peers that trickle: a message has a deadline as a whole,
// and the small messages of a viewer come out of one buffer, many to a read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "transport/link.h"
#include "transport/wire.h"

namespace kelo_host {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Frame;
using testing::LoopbackPair;
using testing::SendAll;

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Writes first, then one byte of the rest every gap_ms until stop is set or the bytes end.
class Trickler {
 public:
  Trickler(Socket fd, std::vector<uint8_t> first, std::vector<uint8_t> rest, int gap_ms)
      : thread_([this, fd, first, rest, gap_ms] {
          SendAll(fd, first);
          for (uint8_t byte : rest) {
            for (int waited = 0; waited < gap_ms && !stop_; waited += 10)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (stop_ || !SendAll(fd, {byte}))
              return;
          }
        }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HostWireDeadline, AMessageTrickledWithinThePieceTimeOutEndsAtItsDeadline) {
  // Each byte comes well within the 300 ms a piece may take: the message ends at 300 ms plus
  // its length at 32 KB/s.
  struct Case {
    const char* name;
    uint32_t announced;  // the length prefix
    std::string error;
  } cases[] = {
      {"a sender's message", 1009, "a message of 1013 bytes did not arrive within 331 ms"},
      {"a viewer's message", 60, "a message of 64 bytes did not arrive within 302 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    auto link = Link::Create(pair.a.Release(), false, nullptr);
    std::vector<uint8_t> first = {static_cast<uint8_t>(c.announced),
                                  static_cast<uint8_t>(c.announced >> 8), 0, 0, 1};
    // 30 bytes in 3 s, then silence.
    Trickler trickle(pair.b.get(), first, std::vector<uint8_t>(30, 0x5A), 100);
    const auto start = Clock::now();
    std::string error;
    ReadStatus status;
    if (c.announced > kMaxViewerMessage) {
      Message message;
      status = ReadMessage(*link, {kMaxSenderMessage, 1000, 300}, &message, &error);
    } else {
      SmallMessageReader reader(link.get());
      SmallMessage message;
      status = reader.Next({kMaxViewerMessage, 1000, 300}, &message, &error);
    }
    EXPECT_EQ(status, ReadStatus::kBroken);
    EXPECT_EQ(error, c.error);
    EXPECT_LT(MillisSince(start), 1500) << "the trickle went on for 3 s";
  }
}

TEST(HostWireDeadline, ALargeMessageOnASlowLinkMayTakeLongerThanThePieceTimeOut) {
  LoopbackPair pair;
  auto link = Link::Create(pair.a.Release(), false, nullptr);
  // 64 KB at about 128 KB/s: half a second, where a piece may wait 200 ms; its deadline is
  // 200 ms and 2 s for its length.
  const std::vector<uint8_t> message = Frame(18, std::vector<uint8_t>(65536, 0x33));
  std::thread writer([&] {
    for (size_t at = 0; at < message.size(); at += 4096) {
      const size_t n = std::min<size_t>(4096, message.size() - at);
      SendAll(pair.b.get(), std::vector<uint8_t>(message.begin() + at, message.begin() + at + n));
      std::this_thread::sleep_for(std::chrono::milliseconds(31));
    }
  });
  const auto start = Clock::now();
  Message got;
  std::string error;
  EXPECT_EQ(ReadMessage(*link, {kMaxSenderMessage, 1000, 200}, &got, &error), ReadStatus::kOk)
      << error;
  EXPECT_GT(MillisSince(start), 200);
  EXPECT_EQ(got.kind, 18);
  EXPECT_EQ(got.payload, std::vector<uint8_t>(65536, 0x33));
  writer.join();
}

TEST(HostWireDeadline, SmallMessagesComeOutWholeHoweverTheyArrive) {
  LoopbackPair pair;
  auto link = Link::Create(pair.a.Release(), true, nullptr);
  SmallMessageReader reader(link.get());
  // 300 key-frame requests in one write, written by hand.
  const std::vector<uint8_t> request = {14, 0, 0, 0, 16,  0,   0,   0,   0,
                                        0,  0, 0, 0, '1', '2', '3', '4', 0};
  std::vector<uint8_t> flood;
  for (int i = 0; i < 300; ++i)
    flood.insert(flood.end(), request.begin(), request.end());
  ASSERT_TRUE(SendAll(pair.b.get(), flood));
  SmallMessage m;
  std::string error;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(reader.Next({kMaxViewerMessage, 1000, 1000}, &m, &error), ReadStatus::kOk)
        << i << " " << error;
    ASSERT_EQ(m.kind, 16);
    ASSERT_EQ(std::vector<uint8_t>(m.payload, m.payload + m.length),
              std::vector<uint8_t>({'1', '2', '3', '4', 0}));
  }
  // A hello in three pieces, its stamp written by hand.
  ASSERT_TRUE(SendAll(pair.b.get(), {14, 0}));
  std::thread rest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendAll(pair.b.get(), {0, 0, 17, 8, 7, 6, 5});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendAll(pair.b.get(), {4, 3, 2, 1, 'K', 'E', 'L', 'O', 1});
  });
  ASSERT_EQ(reader.Next({kMaxViewerMessage, 1000, 1000}, &m, &error), ReadStatus::kOk) << error;
  rest.join();
  EXPECT_EQ(m.kind, 17);
  EXPECT_EQ(m.stamp_us, 0x0102030405060708u);
  EXPECT_EQ(std::vector<uint8_t>(m.payload, m.payload + m.length),
            std::vector<uint8_t>({'K', 'E', 'L', 'O', 1}));
  // Nothing more within the time given; then a length beyond what a viewer may send.
  const int64_t until = static_cast<int64_t>(MonotonicMicros() / 1000) + 200;
  const auto start = Clock::now();
  EXPECT_EQ(reader.Next({kMaxViewerMessage, -1, 1000, until}, &m, &error), ReadStatus::kIdle);
  EXPECT_LT(MillisSince(start), 1000);
  ASSERT_TRUE(SendAll(pair.b.get(), {65, 0, 0, 0}));
  EXPECT_EQ(reader.Next({kMaxViewerMessage, 1000, 1000}, &m, &error), ReadStatus::kMalformed);
  EXPECT_EQ(error, "malformed length prefix 65");
}

}  // namespace
}  // namespace kelo_host
