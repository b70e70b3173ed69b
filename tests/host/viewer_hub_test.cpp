// The sender's hub against hostile peers on loopback, the test's thread standing for the
// sender's main thread: joining connections bounded per source and in all, with a place for
// every newcomer; floods of requests; hellos that trickle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "sender/key_frame_gate.h"
#include "sender/viewer_hub.h"
#include "transport/link.h"
#include "transport/net.h"
#include "transport/wire.h"

namespace kelo_host {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ConnectFrom;
using testing::Listener;
using testing::OwnedSocket;
using testing::PrivateFile;
using testing::SendAll;

const std::vector<uint8_t> kHello = {14, 0, 0, 0, 17,  0,   0,   0,   0,
                                     0,  0, 0, 0, 'K', 'E', 'L', 'O', 1};
const std::vector<uint8_t> kRequest = {14, 0, 0, 0, 16,  0,   0,   0,   0,
                                       0,  0, 0, 0, '1', '2', '3', '4', 0};

uint64_t NowUs() {
  return MonotonicMicros();
}

TEST(HostNet, ASourceIsAnIpv4AddressOrAnIpv6Prefix) {
  struct Case {
    int family;
    const char* address;
    const char* source;
  } cases[] = {
      {AF_INET, "192.0.2.7", "192.0.2.7"},
      {AF_INET6, "::ffff:192.0.2.7", "192.0.2.7"},  // one host, whichever way it comes
      {AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {AF_INET6, "2001:db8:1:2::1", "2001:db8:1:2::/64"},  // the same /64: the same source
      {AF_INET6, "2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {AF_INET6, "::1", "::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage ss = {};
    if (c.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &in->sin_addr), 1);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
    }
    EXPECT_EQ(SourceOf(reinterpret_cast<const sockaddr*>(&ss)), c.source);
  }
}

class HubTest : public ::testing::Test {
 protected:
  void MakeHub(const ViewerHub::Limits& limits, const Secret* secret = nullptr) {
    hub_ = std::make_unique<ViewerHub>(limits, secret, &gate_);
  }
  // A connection from source, accepted and handed to the hub as the sender's loop does.
  OwnedSocket Connect(const char* source) {
    OwnedSocket fd = ConnectFrom(source, listener_.port());
    const Socket accepted = listener_.Accept(5000);
    EXPECT_NE(accepted, kNoSocket);
    if (accepted != kNoSocket) {
      EXPECT_TRUE(hub_->Admit(accepted));
    }
    return fd;
  }
  // What fd receives until its end or timeout_ms, reaping the hub's ended connections (which
  // closes their sockets) meanwhile.
  std::vector<uint8_t> Receive(Socket fd, int timeout_ms, bool* ended) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<uint8_t> bytes;
    *ended = false;
    while (!*ended && Clock::now() < deadline) {
      hub_->Reap();
      const auto got = testing::ReadUntilEnd(fd, 20, ended);
      bytes.insert(bytes.end(), got.begin(), got.end());
    }
    return bytes;
  }
  // Waits until the hub asked the gate for a key frame (as a viewer's join does).
  bool KeyFrameAsked(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      hub_->Reap();
      if (gate_.Due(NowUs()))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Listener listener_;
  KeyFrameGate gate_{0};
  std::unique_ptr<ViewerHub> hub_;
};

// A goodbye of the framing whose byte says "too many were joining": length 10, kind 19, a
// stamp, 2.
void ExpectBusyGoodbye(const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(bytes.size(), 14u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5),
            std::vector<uint8_t>({10, 0, 0, 0, 19}));
  EXPECT_EQ(bytes[13], 2);
}

TEST_F(HubTest, ANewConnectionTakesThePlaceOfTheOldestOfTheBusiestSource) {
  // 4 joining in all, 2 per source; the sources connect in this order, silent.
  struct Case {
    const char* name;
    std::vector<const char*> sources;
    std::vector<size_t> dropped;  // by the order of connecting
  } cases[] = {
      {"one source beyond its share", {"127.0.0.2", "127.0.0.2", "127.0.0.2"}, {0}},
      {"a newcomer of a busy source",
       {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.2"},
       {0}},
      {"all full: the busiest source loses",
       {"127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.4", "127.0.0.5"},
       {1}},
      {"as busy: the oldest loses",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"},
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeHub({4, 4, 2, 10000});
    std::vector<OwnedSocket> peers;
    for (const char* source : c.sources)
      peers.push_back(Connect(source));
    for (size_t i = 0; i < peers.size(); ++i) {
      SCOPED_TRACE(i);
      const bool drop = std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end();
      bool ended = false;
      const auto bytes = Receive(peers[i].get(), drop ? 5000 : 100, &ended);
      EXPECT_EQ(ended, drop);
      if (drop)
        ExpectBusyGoodbye(bytes);
      else
        EXPECT_TRUE(bytes.empty());
    }
    hub_.reset();
  }
}

TEST_F(HubTest, AnHonestViewerJoinsWhileOneSourceHoldsItsShareAndMore) {
  MakeHub({4, 64, 8, 10000});
  std::vector<OwnedSocket> silent;
  for (int i = 0; i < 40; ++i)
    silent.push_back(Connect("127.0.0.1"));
  // A viewer at the same address, as behind one NAT: it pushes the oldest out and joins.
  OwnedSocket viewer = Connect("127.0.0.1");
  ASSERT_TRUE(SendAll(viewer.get(), kHello));
  EXPECT_TRUE(KeyFrameAsked(5000)) << "the viewer did not join";
  bool ended = false;
  Receive(viewer.get(), 100, &ended);
  EXPECT_FALSE(ended);
  // 33 of the 40 were dropped, each with a goodbye that says why.
  int dropped = 0;
  for (auto& s : silent) {
    const auto bytes = Receive(s.get(), 50, &ended);
    if (ended) {
      ExpectBusyGoodbye(bytes);
      ++dropped;
    }
  }
  EXPECT_EQ(dropped, 33);
}

TEST_F(HubTest, ATlsConnectionDroppedInItsHandshakeGetsUserCanceled) {
  PrivateFile file("a shared secret of both");
  Secret secret;
  std::string error;
  ASSERT_TRUE(secret.Load(file.path(), &error)) << error;
  MakeHub({4, 4, 2, 10000}, &secret);
  // Silent, and a slowloris: the first bytes of a ClientHello record, then nothing.
  OwnedSocket first = Connect("127.0.0.2");
  OwnedSocket slow = Connect("127.0.0.2");
  ASSERT_TRUE(SendAll(slow.get(), {0x16, 0x03, 0x01, 0x01, 0x00, 0x01}));
  OwnedSocket third = Connect("127.0.0.2");
  OwnedSocket fourth = Connect("127.0.0.2");
  // Warning user_canceled (1, 90), then close_notify (1, 0), both in the clear.
  const std::vector<uint8_t> canceled = {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x5A,
                                         0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00};
  for (Socket fd : {first.get(), slow.get()}) {
    bool ended = false;
    EXPECT_EQ(Receive(fd, 5000, &ended), canceled);
    EXPECT_TRUE(ended);
  }
}

TEST_F(HubTest, ATlsConnectionDroppedBeforeItsHelloGetsTheGoodbye) {
  PrivateFile file("a shared secret of both");
  Secret secret;
  std::string error;
  ASSERT_TRUE(secret.Load(file.path(), &error)) << error;
  MakeHub({4, 4, 1, 10000}, &secret);
  OwnedSocket fd = ConnectFrom("127.0.0.2", listener_.port());
  const Socket accepted = listener_.Accept(5000);
  ASSERT_TRUE(hub_->Admit(accepted));
  auto client = Link::Create(fd.Release(), false, &secret);
  ASSERT_TRUE(client->Handshake(5000, &error)) << error;
  // No hello yet: the next connection of the source takes its place. The viewer learns why
  // by the goodbye, or, when the sender had not yet read the end of the handshake, by the
  // alert user_canceled.
  OwnedSocket next = Connect("127.0.0.2");
  Message goodbye;
  const ReadStatus status = ReadMessage(*client, {kMaxSenderMessage, 5000, 5000}, &goodbye, &error);
  if (status == ReadStatus::kOk) {
    EXPECT_EQ(goodbye.kind, kKindGoodbye);
    EXPECT_EQ(goodbye.payload, std::vector<uint8_t>({2}));
  } else {
    EXPECT_TRUE(client->peer_canceled()) << error;
  }
}

TEST_F(HubTest, AViewerThatHasProvenTheSecretKeepsItsPlaceBeforeThoseThatHaveNot) {
  PrivateFile file("a shared secret of both");
  Secret secret;
  std::string error;
  ASSERT_TRUE(secret.Load(file.path(), &error)) << error;
  MakeHub({4, 4, 2, 10000}, &secret);
  // A viewer on a slow link: its handshake is through, its hello not yet there.
  OwnedSocket fd = ConnectFrom("127.0.0.2", listener_.port());
  ASSERT_TRUE(hub_->Admit(listener_.Accept(5000)));
  auto viewer = Link::Create(fd.Release(), false, &secret);
  ASSERT_TRUE(viewer->Handshake(5000, &error)) << error;
  // Its own address opens silent connections, more than the source may have joining: they
  // push out one another, never the viewer, although it is the oldest.
  std::vector<OwnedSocket> silent;
  for (int i = 0; i < 3; ++i)
    silent.push_back(Connect("127.0.0.2"));
  bool ended = false;
  for (int i = 0; i < 2; ++i) {
    Receive(silent[i].get(), 5000, &ended);
    EXPECT_TRUE(ended) << i;
  }
  Receive(silent[2].get(), 100, &ended);
  EXPECT_FALSE(ended);
  ASSERT_TRUE(viewer->WriteAll(kHello.data(), kHello.size()));
  EXPECT_TRUE(KeyFrameAsked(5000)) << "the viewer did not join";
}

TEST_F(HubTest, AViewerThatSendsMoreRequestsThanAnyViewerNeedsIsClosed) {
  // After the hello, a burst of 20 messages is within what a viewer may send; the 21st at
  // once ends the connection.
  struct Case {
    int requests;
    bool closed;
  } cases[] = {{20, false}, {21, true}, {100000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requests);
    MakeHub({4, 4, 2, 10000});
    OwnedSocket viewer = Connect("127.0.0.2");
    ASSERT_TRUE(SendAll(viewer.get(), kHello));
    ASSERT_TRUE(KeyFrameAsked(5000)) << "the viewer did not join";
    std::vector<uint8_t> burst;
    for (int i = 0; i < c.requests; ++i)
      burst.insert(burst.end(), kRequest.begin(), kRequest.end());
    // On a thread: the flood may fill the socket until the hub, reaped here, closes it.
    std::thread flood([&] { SendAll(viewer.get(), burst); });
    bool ended = false;
    const auto bytes = Receive(viewer.get(), c.closed ? 5000 : 300, &ended);
    flood.join();
    EXPECT_EQ(ended, c.closed);
    EXPECT_TRUE(bytes.empty());
    if (!c.closed) {
      EXPECT_TRUE(KeyFrameAsked(1000)) << "the requests were served";
    }
    hub_.reset();
  }
}

TEST_F(HubTest, AHelloThatTricklesEndsAtTheJoinTimeOut) {
  MakeHub({4, 4, 2, 1000});
  OwnedSocket peer = Connect("127.0.0.2");
  // One byte every 200 ms: every piece is in time, the hello as a whole is not.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (uint8_t byte : kHello) {
      for (int waited = 0; waited < 200 && !stop; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (stop || !SendAll(peer.get(), {byte}))
        return;
    }
  });
  const auto start = Clock::now();
  bool ended = false;
  Receive(peer.get(), 3000, &ended);
  const auto took = Clock::now() - start;
  stop = true;
  trickle.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_FALSE(gate_.Due(NowUs())) << "a connection that never joined asked for a key frame";
}

}  // namespace
}  // namespace kelo_host
