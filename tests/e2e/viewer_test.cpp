// kelo-view against senders that hang, fall silent, stop reading, end or restart: every wait
// has a time-out, signals count at any moment, and the exit code says how it ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "share_fixture.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kse::testing {
namespace {

// A listening socket of the test on loopback; its port.
int Listen(int backlog, int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  listen(fd, backlog);
  *port = ntohs(sa.sin_port);
  return fd;
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

class ViewerAgainstFakeSenders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    log_ = "/tmp/kse-view-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
  }
  void TearDown() override { unlink(log_.c_str()); }
  std::unique_ptr<Process> View(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KELO_VIEW, "--geometry", "320x240"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, display_.display(), log_);
  }

  XvfbServer display_{640, 480};
  std::string log_;
};

TEST_F(ViewerAgainstFakeSenders, AHangingConnectEndsAtItsTimeOutOrASignal) {
  // A listener whose queue is full: further connections get no answer at all.
  int port = 0;
  const int listener = Listen(0, &port);
  RawPeer filler(port);
  ASSERT_TRUE(filler.connected());
  const std::string address = "127.0.0.1:" + std::to_string(port);

  auto start = std::chrono::steady_clock::now();
  auto viewer = View({"--connect", address, "--timeout", "1"});
  int exit_code = -1;
  ASSERT_TRUE(viewer->Wait(10000, &exit_code)) << viewer->Output();
  EXPECT_EQ(exit_code, 1);
  EXPECT_NE(viewer->Output().find("kelo-view: no answer from " + address + " within 1 s"),
            std::string::npos)
      << viewer->Output();
  EXPECT_LT(MillisSince(start), 5000);

  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    viewer = View({"--connect", address});  // the default time-out is 10 s
    // Signalled once it handles the signal, while it waits for the answer.
    ASSERT_TRUE(WaitFor([&] { return CatchesSignal(viewer->pid(), signal_number); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start = std::chrono::steady_clock::now();
    kill(viewer->pid(), signal_number);
    ASSERT_TRUE(viewer->Wait(8000, &exit_code)) << "the signal was not honoured";
    EXPECT_EQ(exit_code, 0) << viewer->Output();
    EXPECT_LT(MillisSince(start), 5000);  // long before the time-out
  }
  close(listener);
}

TEST_F(ViewerAgainstFakeSenders, ASilentSenderAndAStalledMessageEndTheConnection) {
  struct Case {
    std::vector<uint8_t> bytes;  // what the fake sender sends after the hello, then nothing
    std::string line;
  } cases[] = {
      {{}, "the sender sent nothing for 1 s"},
      {{100, 0, 0, 0, 3}, "stalled inside a message"},  // a length announced, then silence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int port = 0;
    const int listener = Listen(1, &port);
    auto viewer = View({"--connect", "127.0.0.1:" + std::to_string(port), "--timeout", "1"});
    const int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    if (!c.bytes.empty()) {
      ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    }
    const auto start = std::chrono::steady_clock::now();
    int exit_code = -1;
    ASSERT_TRUE(viewer->Wait(10000, &exit_code)) << viewer->Output();
    EXPECT_LT(MillisSince(start), 5000);
    EXPECT_NE(viewer->Output().find(c.line), std::string::npos) << viewer->Output();
    // Before the stream began, any end is a failed start.
    EXPECT_EQ(exit_code, 1) << viewer->Output();
    close(fd);
    close(listener);
  }
}

TEST_F(ViewerAgainstFakeSenders, ASenderThatStopsReadingDoesNotHoldUpThePackets) {
  int port = 0;
  const int listener = Listen(1, &port);
  auto viewer = View({"--connect", "127.0.0.1:" + std::to_string(port)});
  const int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // The fake never reads: the viewer's key-frame requests fill its small buffer.
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  // A usable format, then key frames that cannot decode: each one makes the decoder ask.
  std::vector<uint8_t> format =
      Frame(3, {0x01, 0x40, 0x00, 0x30, 0x00, 0x18, 0x00, 0x05, 0x00, 0x25, 0x00, 0x00, 0x00});
  ASSERT_EQ(write(fd, format.data(), format.size()), static_cast<ssize_t>(format.size()));
  std::vector<uint8_t> broken(17 + 64, 0x5A);
  broken[0] = 0;
  for (int i = 1; i < 17; ++i)
    broken[i] = 0;
  broken[13] = 1;
  const std::vector<uint8_t> key_frame = Frame(4, broken);
  int sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) {
    if (write(fd, key_frame.data(), key_frame.size()) != static_cast<ssize_t>(key_frame.size())) {
      break;
    }
    ++sent;
  }
  // Had the viewer stopped reading, the writes would have stalled into the 5 s limit.
  EXPECT_EQ(sent, 5000) << viewer->Output();
  EXPECT_LT(MillisSince(start), 15000);
  kill(viewer->pid(), SIGTERM);
  int exit_code = -1;
  ASSERT_TRUE(viewer->Wait(5000, &exit_code)) << viewer->Output();
  EXPECT_EQ(exit_code, 0) << viewer->Output();
  close(fd);
  close(listener);
}

// Reads what a viewer sends first: its hello (plain) or the start of its ClientHello (TLS).
bool ReadFirstBytes(int fd, size_t n) {
  std::vector<uint8_t> buffer(n);
  size_t got = 0;
  while (got < n) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
      return false;
    const ssize_t r = read(fd, buffer.data() + got, n - got);
    if (r <= 0)
      return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

TEST_F(ViewerAgainstFakeSenders, ASenderThatDropsTheViewerWhileItJoinsIsNamedForWhatItSaid) {
  char secret[] = "/tmp/kse-view-secret-XXXXXX";
  const int secret_fd = mkstemp(secret);
  ASSERT_GE(secret_fd, 0);
  const std::string key = "correct horse battery staple, twice over";
  ASSERT_EQ(write(secret_fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
  close(secret_fd);
  struct Case {
    const char* name;
    bool tls;
    size_t first_bytes;           // what the fake reads before it answers
    std::vector<uint8_t> answer;  // then it closes
    std::string line;
  } cases[] = {
      {"a goodbye whose byte is 2", false, 18, Frame(19, {2}),
       "kelo-view: the sender dropped this connection while it was joining: too many "
       "connections were joining at once"},
      // Warning user_canceled, then close_notify, in the clear, before any ServerHello.
      {"the TLS alert user_canceled",
       true,
       5,
       {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x5A, 0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00},
       "kelo-view: the sender canceled the TLS handshake: too many connections were joining "
       "at once, or the handshake took longer than the sender waits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    const int listener = Listen(1, &port);
    std::vector<std::string> args = {"--connect", "127.0.0.1:" + std::to_string(port)};
    if (c.tls) {
      args.push_back("--secret-file");
      args.push_back(secret);
    }
    auto viewer = View(args);
    const int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ReadFirstBytes(fd, c.first_bytes));
    ASSERT_TRUE(WriteAll(fd, c.answer));
    close(fd);
    int exit_code = -1;
    ASSERT_TRUE(viewer->Wait(10000, &exit_code)) << viewer->Output();
    EXPECT_EQ(exit_code, 1) << viewer->Output();
    EXPECT_NE(viewer->Output().find(c.line), std::string::npos) << viewer->Output();
    EXPECT_EQ(viewer->Output().find("secret"), std::string::npos) << viewer->Output();
    close(listener);
  }
  unlink(secret);
}

TEST_F(ViewerAgainstFakeSenders, AMessageHasADeadlineThatASlowLinkStillMeets) {
  const std::vector<uint8_t> format =
      Frame(3, {0x01, 0x40, 0x00, 0x30, 0x00, 0x18, 0x00, 0x05, 0x00, 0x25, 0x00, 0x00, 0x00});
  struct Case {
    const char* name;
    size_t payload;  // of a keep-alive after the format
    int piece;       // bytes written every 50 ms
    int exit_code;
    std::string line;
  } cases[] = {
      // 1000 bytes at 20 bytes a second, each byte within the 1 s time-out: the message ends at
      // 1 s plus 1013 bytes at 32 KB/s.
      {"a byte now and then", 1000, 1, 3,
       "connection: a message of 1013 bytes did not arrive within 1.0 s"},
      // 200 KB at 80 KB/s: 2.5 s, longer than the time-out, well within its deadline (7.3 s).
      {"a large message at a slow rate", 200 * 1024, 4096, 0,
       "connection: the sender ended the share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    const int listener = Listen(1, &port);
    auto viewer = View({"--connect", "127.0.0.1:" + std::to_string(port), "--timeout", "1"});
    const int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ReadFirstBytes(fd, 18));
    ASSERT_TRUE(WriteAll(fd, format));  // the stream has begun: a loss is exit code 3
    const std::vector<uint8_t> message = Frame(18, std::vector<uint8_t>(c.payload, 0x5A));
    const auto start = std::chrono::steady_clock::now();
    int exit_code = -1;
    bool ended = false;
    for (size_t at = 0; at < message.size() && !ended; at += c.piece) {
      const size_t n = std::min<size_t>(c.piece, message.size() - at);
      if (send(fd, message.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
        break;
      // The viewer's end shows as a failed write, or here.
      ended = viewer->Wait(50, &exit_code);
    }
    if (!ended) {
      const uint8_t ended_share[] = {10, 0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      send(fd, ended_share, sizeof(ended_share), MSG_NOSIGNAL);
      ASSERT_TRUE(viewer->Wait(10000, &exit_code)) << viewer->Output();
    }
    const int64_t took = MillisSince(start);
    EXPECT_EQ(exit_code, c.exit_code) << viewer->Output();
    EXPECT_NE(viewer->Output().find(c.line), std::string::npos) << viewer->Output();
    if (c.exit_code == 3) {
      EXPECT_LT(took, 3000) << "the trickle would have gone on for 50 s";
    }
    close(fd);
    close(listener);
  }
}

using ViewerAndSender = ShareFixture;

TEST_F(ViewerAndSender, ExitCodesSayHowTheViewerEnded) {
  // The sender ends its share: a goodbye, and exit 0.
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_));
  viewer_ = StartViewer();
  ASSERT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();
  EXPECT_EQ(sender_->Stop(), 0);
  int exit_code = -1;
  ASSERT_TRUE(viewer_->Wait(5000, &exit_code)) << viewer_->Output();
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(viewer_->Output().find("connection: the sender ended the share"), std::string::npos)
      << viewer_->Output();

  // The sender vanishes: exit 3.
  sender_ = StartSender({}, "share2.log");
  ASSERT_TRUE(SenderReady(*sender_));
  viewer_ = StartViewer({}, "view2.log");
  ASSERT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();
  sender_->Kill();
  ASSERT_TRUE(viewer_->Wait(5000, &exit_code)) << viewer_->Output();
  EXPECT_EQ(exit_code, 3);
  EXPECT_NE(viewer_->Output().find("closed the connection without a goodbye"), std::string::npos)
      << viewer_->Output();

  // --seconds: exit 0, and no latency figure made of no samples.
  sender_ = StartSender({}, "share3.log");
  ASSERT_TRUE(SenderReady(*sender_));
  viewer_ = StartViewer({"--seconds", "1.5"}, "view3.log");
  ASSERT_TRUE(viewer_->Wait(10000, &exit_code)) << viewer_->Output();
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(viewer_->Output().find("median 0 ms"), std::string::npos) << viewer_->Output();
}

TEST_F(ViewerAndSender, ReconnectComesBackWhenTheSenderRestarts) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_));
  viewer_ = StartViewer({"--reconnect", "--record", Path("across.mp4")});
  ASSERT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();
  sender_->Kill();
  ASSERT_TRUE(WaitFor(
      [&] { return viewer_->Output().find("connecting again in") != std::string::npos; }, 5000))
      << viewer_->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a try or two find nobody
  sender_ = StartSender({}, "share2.log");
  ASSERT_TRUE(SenderReady(*sender_));
  EXPECT_TRUE(WaitFor([&] { return sender_->Output().find("joined") != std::string::npos; }, 15000))
      << viewer_->Output();
  // The picture comes back from the new sender.
  XClearWindow(viewer_x_, FindWindowNamed(viewer_x_, "kelo-view"));
  XSync(viewer_x_, False);
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();
  EXPECT_EQ(viewer_->Stop(), 0) << viewer_->Output();
  // One recording goes on across the reconnection: both senders' key frames are in it, on
  // one rising time line that also counts the gap.
  const Recording r = DecodeRecording(Path("across.mp4"));
  ASSERT_TRUE(r.ok) << viewer_->Output();
  for (size_t i = 1; i < r.frames.size(); ++i)
    EXPECT_GT(r.frames[i].pts_ms, r.frames[i - 1].pts_ms);
  int64_t longest_gap = 0;
  for (size_t i = 1; i < r.frames.size(); ++i) {
    longest_gap = std::max(longest_gap, r.frames[i].pts_ms - r.frames[i - 1].pts_ms);
  }
  EXPECT_GT(longest_gap, 1500) << "the time without a sender is in the time line";
}

// On a display whose pixels the library cannot paint (8-bit PseudoColor) the viewer says so
// and ends, before it connects, instead of showing a window that stays empty.
TEST(ViewerOnAnUnpaintableDisplay, SaysSoAndEnds) {
  XvfbServer display(std::vector<XvfbScreen>{{640, 480, 8}});
  ASSERT_TRUE(display.ok());
  const std::string log = "/tmp/kse-view-" + std::to_string(getpid()) + "-pseudocolor.log";
  Process viewer({KELO_VIEW, "--geometry", "320x240", "--connect", "127.0.0.1:9", "--timeout",
                  "1"},
                 display.display(), log);
  int exit_code = -1;
  ASSERT_TRUE(viewer.Wait(10000, &exit_code)) << viewer.Output();
  EXPECT_EQ(exit_code, 1) << viewer.Output();
  EXPECT_NE(viewer.Output().find("kelo-view: the library cannot paint into a window of this "
                                 "display (its pixel format is not supported)"),
            std::string::npos)
      << viewer.Output();
  EXPECT_EQ(viewer.Output().find("127.0.0.1:9"), std::string::npos) << viewer.Output();
  unlink(log.c_str());
}

}  // namespace
}  // namespace kse::testing
