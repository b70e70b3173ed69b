// kelo-share under attack on loopback, sharing a process on a desktop where windows come and
// go, and idle without viewers: every abuse case is bounded in count and time, and what it
// costs the sender is measured from outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "share_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kse::testing {
namespace {

constexpr uint8_t kFormat = 3;
constexpr uint8_t kKeyFrame = 4;
constexpr uint8_t kKeepAlive = 18;
constexpr uint8_t kGoodbye = 19;

using SenderUnderAttack = ShareFixture;

// A viewer in the test's hands: says hello, then waits for its first key frame.
std::unique_ptr<RawPeer> JoinedPeer(int port) {
  auto peer = std::make_unique<RawPeer>(port);
  EXPECT_TRUE(peer->connected());
  EXPECT_TRUE(peer->Send(HelloBytes()));
  EXPECT_TRUE(peer->WaitForKind(kKeyFrame, 10000)) << "no key frame for a new viewer";
  return peer;
}

int CountKeyFrames(RawPeer& peer, int ms) {
  int n = 0;
  peer.Read(ms, [&](uint8_t kind, const std::vector<uint8_t>&) {
    n += kind == kKeyFrame ? 1 : 0;
    return true;
  });
  return n;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST_F(SenderUnderAttack, AnnouncedLengthsDoNotGrowTheSender) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  auto honest = JoinedPeer(port_);
  const int64_t before = ResidentBytes(sender_->pid());
  // 100 connections of 13 bytes each: a length prefix announcing 8 MiB, a kind and a stamp,
  // then nothing. Ten at a time, each closed by the sender; from ten addresses, so that the
  // bound of joining connections per address, which would tell some of them why they make
  // way, stays out of it.
  const std::vector<uint8_t> attack = {0x00, 0x00, 0x80, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  int dropped = 0;
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 10; ++i) {
      const std::string source = "127.0.0." + std::to_string(2 + i);
      peers.push_back(std::make_unique<RawPeer>(port_, source.c_str()));
      ASSERT_TRUE(peers.back()->Send(attack));
    }
    for (auto& p : peers) {
      p->Read(5000, [](uint8_t, const std::vector<uint8_t>&) { return true; });
      dropped += p->closed() && p->raw().empty() ? 1 : 0;
    }
  }
  const int64_t after = ResidentBytes(sender_->pid());
  printf("sender RSS under the length attack: %.1f MB before, %.1f MB after 100 connections\n",
         before / 1e6, after / 1e6);
  EXPECT_EQ(dropped, 100) << "every attacking connection is closed, unserved";
  EXPECT_LT(after - before, 16 * 1024 * 1024);
  // The viewer that joined is still served.
  ASSERT_TRUE(honest->Send(KeyFrameRequestBytes()));
  EXPECT_TRUE(honest->WaitForKind(kKeyFrame, 5000));
}

TEST_F(SenderUnderAttack, RequestsOfManyViewersAreCoalescedAndRateLimited) {
  sender_ = StartSender({"--max-viewers", "16"});
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  auto honest = JoinedPeer(port_);
  std::vector<std::unique_ptr<RawPeer>> askers;
  for (int i = 0; i < 8; ++i)
    askers.push_back(JoinedPeer(port_));
  CountKeyFrames(*honest, 600);  // the askers' own joins may bring one more
  // 8 viewers ask 8 times a second each for 3 s, each as often as a viewer may: 192 requests,
  // 64 a second, while the honest viewer counts what it gets.
  std::atomic<int> sent{0};
  std::thread ask([&] {
    const auto request = KeyFrameRequestBytes();
    for (int round = 0; round < 24; ++round) {
      for (auto& a : askers)
        sent += a->Send(request) ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(125));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const int key_frames = CountKeyFrames(*honest, 3000);
  ask.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("key frames under %d requests of 8 viewers: %d in %.1f s (%.1f per second)\n", sent.load(),
         key_frames, seconds, key_frames / seconds);
  EXPECT_EQ(sent.load(), 192);
  EXPECT_GE(key_frames, 2) << "requests are served";
  EXPECT_LE(key_frames, 8) << "at most two resets a second";
  for (auto& a : askers)
    EXPECT_FALSE(a->Ended()) << "a viewer that asks as often as a viewer may stays";
}

TEST_F(SenderUnderAttack, KeyFrameRequestFloodsCloseTheirConnections) {
  sender_ = StartSender({"--max-viewers", "16"});
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  auto honest = JoinedPeer(port_);
  std::vector<std::unique_ptr<RawPeer>> flooders;
  for (int i = 0; i < 6; ++i)
    flooders.push_back(JoinedPeer(port_));
  // Six viewers send requests as fast as they can: 100,000 each, in bursts of 500.
  const double cpu_before = CpuSecondsOf(sender_->pid());
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> sent{0};
  std::vector<std::thread> floods;
  for (auto& f : flooders) {
    floods.emplace_back([&sent, peer = f.get()] {
      std::vector<uint8_t> burst;
      const auto request = KeyFrameRequestBytes();
      for (int i = 0; i < 500; ++i)
        burst.insert(burst.end(), request.begin(), request.end());
      for (int i = 0; i < 200 && peer->Send(burst); ++i)
        sent += 500;
    });
  }
  for (auto& f : flooders)
    EXPECT_TRUE(WaitFor([&] { return f->Ended(); }, 5000)) << "a flood goes on";
  for (auto& t : floods)
    t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSecondsOf(sender_->pid()) - cpu_before;
  // The socket buffers take most of what was written: the sender read only the start.
  printf(
      "6 request floods: %d requests written in %.2f s until the sender closed them all, "
      "sender CPU %.2f s\n",
      sent.load(), seconds, cpu);
  // The honest viewer goes on.
  EXPECT_TRUE(honest->WaitForKind(kKeepAlive, 5000));
  EXPECT_FALSE(honest->Ended());
  EXPECT_NE(sender_->Output().find("more than a viewer needs"), std::string::npos)
      << sender_->Output();
}

TEST_F(SenderUnderAttack, ConnectionsThatNeverJoinEarnNothing) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  auto honest = JoinedPeer(port_);
  CountKeyFrames(*honest, 600);
  // 40 connections in 2 s: garbage, a wrong hello, or silence; each gone after 50 ms.
  int fed = 0;
  std::thread churn([&] {
    for (int i = 0; i < 40; ++i) {
      RawPeer p(port_);
      if (i % 3 == 0)
        p.Send({0xFF, 0xFF, 0xFF, 0x7F, 'j', 'u', 'n', 'k'});
      if (i % 3 == 1)
        p.Send(Frame(17, {'K', 'E', 'L', 'O', 9}));
      p.Read(50, [](uint8_t, const std::vector<uint8_t>&) { return true; });
      fed += p.raw().empty() ? 0 : 1;
    }
  });
  const int key_frames = CountKeyFrames(*honest, 2500);
  churn.join();
  EXPECT_EQ(key_frames, 0) << sender_->Output();
  EXPECT_EQ(fed, 0) << "a connection that has not joined receives nothing";
  // 40 drops in 2 s: at most 5 lines a second, the rest counted.
  ASSERT_TRUE(WaitFor(
      [&] { return sender_->Output().find("more connections dropped") != std::string::npos; },
      3000))
      << sender_->Output();
  EXPECT_LE(Count(sender_->Output(), "kelo-share: connection from"), 20u) << sender_->Output();
}

TEST_F(SenderUnderAttack, ConnectionsStillJoiningAreBoundedPerSource) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  // Connections still joining are bounded per source: of 24 silent ones from this address,
  // the 16 oldest make way for newer ones, each told why, and the 8 newest stay.
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 24; ++i)
    silent.push_back(std::make_unique<RawPeer>(port_));
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    auto& p = *silent[i];
    if (i < 16) {
      ASSERT_TRUE(WaitFor([&] { return p.Ended(); }, 5000)) << sender_->Output();
      // A goodbye (length 10, kind 19, a stamp) whose byte 2 says "too many were joining".
      ASSERT_EQ(p.raw().size(), 14u);
      EXPECT_EQ(p.raw()[4], kGoodbye);
      EXPECT_EQ(p.raw()[13], 2);
    } else {
      EXPECT_FALSE(p.Ended());
    }
  }
  EXPECT_NE(sender_->Output().find("8 connections from 127.0.0.1 were joining"), std::string::npos)
      << sender_->Output();
}

// Keeps connections open against a sender, as an attacker that wants its joining places
// would: count of them, spread over the sources, each sending payload once; one that the
// sender closes, or that is 5 s old, is opened again at once.
class JoiningAttack {
 public:
  JoiningAttack(int port, std::vector<std::string> sources, int count, std::vector<uint8_t> payload)
      : thread_([this, port, sources, count, payload] {
          struct Held {
            std::unique_ptr<RawPeer> peer;
            std::chrono::steady_clock::time_point since;
          };
          std::vector<Held> held(count);
          int next = 0;
          while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            for (auto& h : held) {
              if (h.peer != nullptr && !h.peer->Ended() && now - h.since < std::chrono::seconds(5))
                continue;
              h.peer = std::make_unique<RawPeer>(port, sources[next++ % sources.size()].c_str());
              h.since = now;
              if (!payload.empty())
                h.peer->Send(payload);
              opened_++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~JoiningAttack() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

std::vector<std::string> Sources(int first, int n) {
  std::vector<std::string> sources;
  for (int i = 0; i < n; ++i)
    sources.push_back("127.0.0." + std::to_string(first + i));
  return sources;
}

// A narrow link between a viewer and the sender: a relay of the test that takes at most
// 4 KB in each direction every 150 ms (about 27 KB/s, and 150 ms each way).
class NarrowLink {
 public:
  explicit NarrowLink(int sender_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    listen(listener_, 1);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, sender_port] { Run(sender_port); });
  }
  ~NarrowLink() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void Run(int sender_port) {
    pollfd waiting = {listener_, POLLIN, 0};
    while (!stop_ && poll(&waiting, 1, 100) == 0) {
    }
    if (stop_)
      return;
    const int viewer = accept(listener_, nullptr, nullptr);
    RawPeer sender(sender_port);
    const int to_sender = dup(sender.fd());
    std::thread up([&] { Pump(viewer, to_sender); });
    Pump(to_sender, viewer);
    up.join();
    close(viewer);
    close(to_sender);
  }
  void Pump(int from, int to) {
    uint8_t chunk[4096];
    while (!stop_) {
      pollfd p = {from, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      const ssize_t n = recv(from, chunk, sizeof(chunk), 0);
      if (n <= 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (send(to, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
        break;
    }
    shutdown(to, SHUT_WR);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SenderUnderAttack, AnHonestViewerJoinsWhileOthersHoldJoiningPlaces) {
  const std::string secret = WriteSecret("secret", "correct horse battery staple, twice over");
  const std::vector<uint8_t> junk = {0xFF, 0xFF, 0xFF, 0x7F, 'j', 'u', 'n', 'k'};
  // The first bytes of a TLS ClientHello record, then nothing.
  const std::vector<uint8_t> slow_hello = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01};
  struct Case {
    const char* name;
    bool tls;
    std::vector<std::string> sources;
    int count;
    std::vector<uint8_t> payload;
    bool narrow;  // the viewer joins over a NarrowLink
  } cases[] = {
      {"silent, from the viewer's own address", false, Sources(1, 1), 40, {}, false},
      {"silent, from 16 addresses", false, Sources(2, 16), 128, {}, false},
      {"garbage, opened again as fast as it is closed", false, Sources(2, 16), 64, junk, false},
      {"silent TLS, from 16 addresses", true, Sources(2, 16), 128, {}, false},
      {"slowloris TLS handshakes, from 16 addresses", true, Sources(2, 16), 128, slow_hello, false},
      {"slowloris TLS handshakes, the viewer on a narrow link", true, Sources(2, 16), 128,
       slow_hello, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    std::vector<std::string> tls_args;
    if (c.tls)
      tls_args = {"--secret-file", secret};
    sender_.reset();  // the last case's sender leaves the port first
    sender_ = StartSender(tls_args, "share" + std::to_string(n) + ".log");
    ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
    JoiningAttack attack(port_, c.sources, c.count, c.payload);
    ASSERT_TRUE(WaitFor([&] { return attack.opened() >= c.count; }, 10000));
    std::unique_ptr<NarrowLink> narrow;
    std::vector<std::string> viewer_args = tls_args;
    if (c.narrow) {
      narrow = std::make_unique<NarrowLink>(port_);
      viewer_args.push_back("--connect");
      viewer_args.push_back("127.0.0.1:" + std::to_string(narrow->port()));
    }
    const auto start = std::chrono::steady_clock::now();
    viewer_ = StartViewer(viewer_args, "view" + std::to_string(n) + ".log");
    EXPECT_TRUE(WaitFor(
        [&] {
          return sender_->Output().find("kelo-share: viewer 127.0.0.1:") != std::string::npos;
        },
        10000))
        << sender_->Output() << viewer_->Output();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s: %d connections opened, the viewer joined after %.2f s\n", c.name, attack.opened(),
           took);
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(WaitFor(
        [&] { return viewer_->Output().find("picture 1280x720") != std::string::npos; }, 10000))
        << viewer_->Output();
    EXPECT_EQ(viewer_->Stop(), 0) << viewer_->Output();
    narrow.reset();
  }
}

TEST_F(SenderUnderAttack, EveryLineThatPeersCauseIsRationed) {
  sender_ = StartSender({"--max-viewers", "64"});
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  // For 3 s, as fast as they go: viewers that join and leave at once, and connections that
  // send garbage.
  std::atomic<int> cycles{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> churn;
  for (int k = 0; k < 4; ++k) {
    churn.emplace_back([&, k] {
      while (std::chrono::steady_clock::now() < end) {
        RawPeer p(port_);
        p.Send(k % 2 == 0 ? HelloBytes() : std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x7F});
        cycles++;
      }
    });
  }
  for (auto& t : churn)
    t.join();
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string out = sender_->Output();
        return out.find("more viewers left in the last second") != std::string::npos &&
               out.find("more connections dropped in the last second") != std::string::npos;
      },
      5000))
      << sender_->Output();
  const std::string out = sender_->Output();
  printf("%d connections in 3 s: %zu lines of joins, %zu of leaves, %zu of drops, %zu sums\n",
         cycles.load(), Count(out, " joined"), Count(out, " left ("), Count(out, "dropped:"),
         Count(out, "in the last second"));
  EXPECT_GT(cycles.load(), 100);
  // 5 lines of each kind in each second from the churn's start to its last connection's
  // end (6 at most), and one sum for each kind and second.
  EXPECT_LE(Count(out, " joined"), 30u) << out;
  EXPECT_LE(Count(out, " left ("), 30u) << out;
  EXPECT_LE(Count(out, "dropped:"), 30u) << out;
  EXPECT_LE(Count(out, "in the last second"), 3 * 6u) << out;
}

TEST_F(SenderUnderAttack, ViewersBeyondTheCapAreToldAndClosed) {
  sender_ = StartSender({"--max-viewers", "2"});
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  auto a = JoinedPeer(port_);
  auto b = JoinedPeer(port_);
  RawPeer c(port_);
  ASSERT_TRUE(c.Send(HelloBytes()));
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> got;
  c.Read(5000, [&](uint8_t kind, const std::vector<uint8_t>& payload) {
    got.emplace_back(kind, payload);
    return true;
  });
  EXPECT_TRUE(c.closed());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, kGoodbye);
  EXPECT_EQ(got[0].second, std::vector<uint8_t>({1}));
  // A place that frees up is taken by the next viewer.
  a->Close();
  ASSERT_TRUE(WaitFor([&] { return sender_->Output().find("left") != std::string::npos; }, 5000));
  auto d = JoinedPeer(port_);
  EXPECT_TRUE(b->WaitForKind(kKeepAlive, 5000));
}

TEST_F(SenderUnderAttack, AcceptErrorsBackOffWhileViewersAreServed) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  auto honest = JoinedPeer(port_);
  // The sender's file limit, lowered to what it has open: every accept fails from now on.
  rlimit old = {}, full = {};
  ASSERT_EQ(prlimit(sender_->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  full = old;
  full.rlim_cur = static_cast<rlim_t>(OpenFiles(sender_->pid()));
  ASSERT_EQ(prlimit(sender_->pid(), RLIMIT_NOFILE, &full, nullptr), 0);
  std::vector<std::unique_ptr<RawPeer>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::make_unique<RawPeer>(port_));
    ASSERT_TRUE(waiting.back()->Send(HelloBytes()));
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        return sender_->Output().find("cannot accept a viewer (Too many open files)") !=
               std::string::npos;
      },
      5000))
      << sender_->Output();
  const double cpu_before = CpuSecondsOf(sender_->pid());
  const auto start = std::chrono::steady_clock::now();
  // Meanwhile the viewer it has goes on receiving (keep-alives on this still screen).
  EXPECT_TRUE(honest->WaitForKind(kKeepAlive, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const double cpu = CpuSecondsOf(sender_->pid()) - cpu_before;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("sender CPU while every accept fails: %.2f s in %.1f s (%.0f%% of a core)\n", cpu, seconds,
         100 * cpu / seconds);
  EXPECT_LT(cpu / seconds, 0.25) << "a failing accept must not spin";
  EXPECT_EQ(Count(sender_->Output(), "cannot accept a viewer"), 1u) << sender_->Output();
  EXPECT_FALSE(honest->closed());

  ASSERT_EQ(prlimit(sender_->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_TRUE(WaitFor(
      [&] { return sender_->Output().find("accepting viewers again") != std::string::npos; },
      5000));
  for (auto& p : waiting)
    EXPECT_TRUE(p->WaitForKind(kFormat, 10000));
}

using SenderOfAProcess = ShareFixture;

// Windows that appear and vanish as fast as the server takes them, on a connection of its
// own, until it goes: a desktop where windows come and go while a sender walks its tree. They
// are children of one window of the churn's own, so that the library's capture, which hears
// of every window on the root, is not flooded with their events.
class WindowChurn {
 public:
  explicit WindowChurn(const std::string& display) : thread_([this, display] { Run(display); }) {}
  ~WindowChurn() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr)
      return;
    const Window parent = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 8, 8, 0, 0, 0);
    std::vector<Window> windows(200);
    while (!stop_) {
      for (Window& w : windows)
        w = XCreateSimpleWindow(x, parent, 0, 0, 8, 8, 0, 0, 0);
      XSync(x, False);
      for (Window w : windows)
        XDestroyWindow(x, w);
      XSync(x, False);
    }
    XCloseDisplay(x);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SenderOfAProcess, WindowsThatVanishWhileItLooksForTheProcessDoNotEndIt) {
  // A process without a window: before its banner the sender walks every window of the
  // display for one of it, twice, while others come and go under the walk.
  Process windowless({"/bin/sleep", "60"}, sender_display_.display(), Path("sleep.log"));
  ASSERT_TRUE(windowless.started());
  WindowChurn churn(sender_display_.display());
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    sender_ = StartSender({"--pid", std::to_string(windowless.pid())},
                          "share" + std::to_string(i) + ".log");
    int code = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          return sender_->Output().find("listening on") != std::string::npos ||
                 sender_->Wait(0, &code);
        },
        15000))
        << sender_->Output();
    ASSERT_NE(sender_->Output().find("listening on"), std::string::npos) << sender_->Output();
    EXPECT_NE(sender_->Output().find("kelo-share: process " + std::to_string(windowless.pid()) +
                                     " has no window yet"),
              std::string::npos)
        << sender_->Output();
    EXPECT_EQ(sender_->Stop(), 0) << sender_->Output();
    EXPECT_EQ(sender_->Output().find("X Error"), std::string::npos) << sender_->Output();
  }
}

using SenderAlone = ShareFixture;

// The stats lines of a sender after the first line that contains start.
std::vector<std::string> StatsLinesAfter(const std::string& output, const std::string& start) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  bool after = start.empty();
  for (std::string line; std::getline(in, line);) {
    if (!after) {
      after = line.find(start) != std::string::npos;
      continue;
    }
    if (line.find("frames/s") != std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

TEST_F(SenderAlone, NothingIsCapturedWhileNobodyWatches) {
  // Moving content over the still picture: a sender that captured would send frames.
  auto moving = StartContent({"--geometry", "600x200+0+0", "--fps", "30"}, "moving.log");
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  ASSERT_TRUE(WaitFor([&] { return StatsLinesAfter(sender_->Output(), "").size() >= 2; }, 10000))
      << sender_->Output();
  auto idle = StatsLinesAfter(sender_->Output(), "");
  for (const auto& line : idle) {
    EXPECT_NE(line.find(" 0.0 frames/s"), std::string::npos) << line;
    EXPECT_NE(line.find("paused (nobody watches)"), std::string::npos) << line;
  }
  // The first viewer gets a key frame at once, then the moving picture.
  {
    const auto joined = std::chrono::steady_clock::now();
    auto viewer = JoinedPeer(port_);
    EXPECT_LT(std::chrono::steady_clock::now() - joined, std::chrono::seconds(2));
    int frames = 0;
    viewer->Read(1500, [&](uint8_t kind, const std::vector<uint8_t>&) {
      frames += kind == 1 || kind == kKeyFrame ? 1 : 0;
      return true;
    });
    EXPECT_GE(frames, 5);
  }
  ASSERT_TRUE(WaitFor([&] { return sender_->Output().find("left") != std::string::npos; }, 5000));
  ASSERT_TRUE(
      WaitFor([&] { return StatsLinesAfter(sender_->Output(), "left").size() >= 3; }, 10000))
      << sender_->Output();
  // The line of the second in which the viewer left may count a frame still on its way.
  auto after = StatsLinesAfter(sender_->Output(), "left");
  for (size_t i = 1; i < after.size(); ++i) {
    EXPECT_NE(after[i].find(" 0.0 frames/s"), std::string::npos) << after[i];
  }
}

}  // namespace
}  // namespace kse::testing
