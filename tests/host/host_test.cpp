// The demo hosts' building blocks on their own: option values, durations, the fit placement,
// addresses, the framing's bounds, the key-frame gate and the link, plain on both systems and
// TLS where the build has it (not the Windows build).
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "sender/key_frame_gate.h"
#include "system/clock.h"
#include "transport/link.h"
#include "transport/net.h"
#include "transport/socket.h"
#include "transport/wire.h"
#include "viewer/fit_placement.h"

namespace kelo_host {
namespace {

// Runs while the program's static objects are set up, before the first test body, so the socket
// library is started by the time a test opens a socket. The tests that call ConnectTcp directly
// assert it first, so a failed start shows up there and not as an odd connection error.
const bool kSocketsStarted = [] {
  std::string error;
  return StartSockets(&error);
}();

// The range given to ParseLong is 1 to 60, so 1 and 60 pass while 0 and 61, one step outside, are
// refused. Blanks, a plus sign, a hex prefix and trailing letters are refused even where the
// number itself would fit. The twenty-digit text is too large for a 64-bit long and must be
// refused, not wrapped or clamped.
TEST(HostOptions, NumbersAreTakenWholeOrRefused) {
  struct Case {
    const char* text;
    bool ok;
    long value;
  } cases[] = {
      {"15", true, 15}, {"1", true, 1},     {"60", true, 60},   {"0", false, 0},
      {"61", false, 0}, {"5abc", false, 0}, {"", false, 0},     {" 5", false, 0},
      {"+5", false, 0}, {"5 ", false, 0},   {"0x10", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts outside the accepted range, so a parser that reported success without storing a value
    // would fail the comparison below.
    long v = -1;
    EXPECT_EQ(ParseLong(c.text, 1, 60, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// The range is 0.1 to 86400. "1e3" would be 1000 and in range, so it is refused for its spelling;
// "inf" and "nan" are words that strtod takes, so a parser built on it alone would let them
// through.
TEST(HostOptions, SecondsAreDecimalNumbersInRange) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"5", true, 5},    {"2.5", true, 2.5}, {".5", true, 0.5}, {"5abc", false, 0},
      {"1e3", false, 0}, {"inf", false, 0},  {"nan", false, 0}, {"-1", false, 0},
      {"0", false, 0},   {"", false, 0},     {".", false, 0},   {"86401", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double v = -1;
    EXPECT_EQ(ParseSeconds(c.text, 0.1, 86400, &v), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value);
    }
  }
}

// Offsets are kept as a magnitude and a separate sign: "640x480-15+5" gives x 15 with x_negative
// set. The flag is needed because -0 and +0 mean different edges in X11, and an int cannot tell
// them apart. A text of offsets alone, such as "+30+40", leaves the size at 1000 by 700.
TEST(HostOptions, GeometryFollowsX11Syntax) {
  struct Case {
    const char* text;
    bool ok;
    Geometry expected;
  } cases[] = {
      {"800x600", true, {0, 0, 800, 600, false, false}},
      {"800x600+10+20", true, {10, 20, 800, 600, false, false}},
      {"=800x600+10+20", true, {10, 20, 800, 600, false, false}},
      {"800X600", true, {0, 0, 800, 600, false, false}},
      {"+30+40", true, {30, 40, 1000, 700, false, false}},
      {"640x480-0-0", true, {0, 0, 640, 480, true, true}},
      {"640x480-15+5", true, {15, 5, 640, 480, true, false}},
      {"100x100+0+0junk", false, {}},
      {"800", false, {}},
      {"800x", false, {}},
      {"x600", false, {}},
      {"63x600", false, {}},
      {"800x8193", false, {}},
      {"", false, {}},
      {"junk", false, {}},
      // Only the plain spelling of each number, and none beyond an int.
      {"0800x600", false, {}},
      {"800x600++10+20", false, {}},
      {"800x600+-10+20", false, {}},
      {"640x480-2147483648+0", false, {}},
      {"+2147483647+0", true, {2147483647, 0, 1000, 700, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Geometry g;
    ASSERT_EQ(ParseGeometry(c.text, &g), c.ok);
    // For a refused text only the return value matters; what the parser left in g is not checked.
    if (!c.ok)
      continue;
    EXPECT_EQ(g.width, c.expected.width);
    EXPECT_EQ(g.height, c.expected.height);
    EXPECT_EQ(g.x, c.expected.x);
    EXPECT_EQ(g.y, c.expected.y);
    EXPECT_EQ(g.x_negative, c.expected.x_negative);
    EXPECT_EQ(g.y_negative, c.expected.y_negative);
  }
}

// The durations that time-outs and deadlines name in their lines.
TEST(HostClock, DurationsAreWrittenAsTheLinesSayThem) {
  struct Case {
    int ms;
    const char* text;
  } cases[] = {
      {0, "0 ms"},     {300, "300 ms"}, {999, "999 ms"}, {1000, "1 s"},
      {1500, "1.5 s"}, {2340, "2.3 s"}, {10000, "10 s"}, {3600000, "3600 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(DescribeMs(c.ms), c.text);
  }
}

// Where the viewer expects the library's fit mode to put a picture: the client area comes
// first, as in the decoder's own rule.
TEST(HostFit, PictureTakesTheSmallerScaleAndIsCentred) {
  struct Case {
    int cw, ch, w, h;
    float scale;
    int x, y;
  } cases[] = {
      {400, 400, 800, 600, 0.5f, 0, 50},     // wider than the client: fills its width
      {300, 300, 100, 200, 1.5f, 75, 0},     // taller: fills its height
      {1280, 1280, 640, 480, 2.0f, 0, 160},  // smaller: scaled up
      {1000, 700, 1000, 700, 1.0f, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.cw) +
                 "x" + std::to_string(c.ch));
    const Fit fit = FitPlacement(c.cw, c.ch, c.w, c.h);
    EXPECT_FLOAT_EQ(fit.scale, c.scale);
    EXPECT_EQ(fit.x, c.x);
    EXPECT_EQ(fit.y, c.y);
  }
}

TEST(HostNet, EndpointsTakeNamesAndBracketedIpv6) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:7788", true, "127.0.0.1", "7788"},
      {"localhost:80", true, "localhost", "80"},
      {"[::1]:7788", true, "::1", "7788"},
      {"[fe80::1%lo]:1", true, "fe80::1%lo", "1"},
      {":7788", true, "127.0.0.1", "7788"},
      {"host:65535", true, "host", "65535"},
      {"::1:7788", false, "", ""},
      {"host", false, "", ""},
      {"host:0", false, "", ""},
      {"host:65536", false, "", ""},
      {"host:77x", false, "", ""},
      {"host:", false, "", ""},
      {"[::1]7788", false, "", ""},
      {"[::1", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Endpoint e;
    std::string error;
    ASSERT_EQ(ParseEndpoint(c.text, &e, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(e.host, c.host);
      EXPECT_EQ(e.port, c.port);
    } else {
      // A refusal has to come with a reason, because the caller has nothing else to show the user.
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(HostNet, LoopbackIsTellable) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.5.6.7", true},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"::1", true},
      {"::", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Large enough and aligned for either address family, so the same buffer serves both branches.
    sockaddr_storage ss = {};
    if (strchr(c.address, ':') == nullptr) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &in->sin_addr), 1);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
    }
    EXPECT_EQ(IsLoopback(reinterpret_cast<sockaddr*>(&ss)), c.loopback);
  }
}

TEST(HostNet, ConnectTriesEveryAddressOfAName) {
  // localhost names ::1 and 127.0.0.1 here; a listener on the IPv4 one only is still found.
  ASSERT_TRUE(kSocketsStarted);
  const Socket listener = OpenSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  SocketLength len = sizeof(sa);
  // The port was left at zero for bind, so the system picked a free one; this reads it back. It is
  // in network byte order, hence the ntohs below.
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  ASSERT_EQ(listen(listener, 4), 0);
  std::string error;
  const Socket fd =
      ConnectTcp("localhost:" + std::to_string(ntohs(sa.sin_port)), 5000, nullptr, &error);
  EXPECT_NE(fd, kNoSocket) << error;
  if (fd != kNoSocket)
    CloseSocket(fd);
  CloseSocket(listener);
}

// Two ways out of a connection attempt that gets no answer are timed: its own limit and the cancel
// flag. The error text tells them apart, and the time bounds show that each ended for the expected
// reason.
TEST(HostNet, ConnectEndsAtItsDeadlineAndAtACancel) {
  // A listener whose queue is full lets further connections hang unanswered.
  ASSERT_TRUE(kSocketsStarted);
  const Socket listener = OpenSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  SocketLength len = sizeof(sa);
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  // A backlog of zero keeps the queue as short as the system allows, and accept is never called,
  // so nothing drains it.
  ASSERT_EQ(listen(listener, 0), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::vector<Socket> fillers;
  std::string error;
  for (int i = 0; i < 2; ++i) {
    // A filler may itself time out once the queue is full. That is no failure here; only the
    // sockets that did connect are kept, to be closed at the end.
    const Socket f = ConnectTcp(address, 300, nullptr, &error);
    if (f != kNoSocket)
      fillers.push_back(f);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectTcp(address, 700, nullptr, &error), kNoSocket);
  EXPECT_NE(error.find("no answer from 127.0.0.1:"), std::string::npos) << error;
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call really waited instead of being turned away at once. It
  // lies a little under 700 ms to leave room for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::milliseconds(3000));

  // Atomic because the canceller thread writes it while ConnectTcp polls it on this one.
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  start = std::chrono::steady_clock::now();
  // With a limit of 30 seconds, a return within 2 seconds can only come from the flag set after
  // 200 ms.
  EXPECT_EQ(ConnectTcp(address, 30000, &cancel, &error), kNoSocket);
  EXPECT_EQ(error, "stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  canceller.join();
  for (Socket f : fillers)
    CloseSocket(f);
  CloseSocket(listener);
}

// Times are in microseconds and passed in by the caller, so the test needs no sleeping. The
// interval of 500000 is half a second.
TEST(KeyFrameGate, CoalescesRequestsAndLetsOneResetThroughPerInterval) {
  KeyFrameGate gate(500000);
  EXPECT_FALSE(gate.Due(0));  // nobody asked
  gate.Request();
  gate.Request();
  // The first reset need not wait out an interval, as there is no earlier reset to keep a distance
  // from.
  EXPECT_TRUE(gate.Due(1000));
  EXPECT_FALSE(gate.Due(1001));  // both requests were served by that reset
  // A flood within the interval waits for its end, and is served once.
  uint64_t now = 1000;
  int resets = 0;
  for (int i = 0; i < 10000; ++i) {
    gate.Request();
    now += 100;  // 10000 requests in one second
    resets += gate.Due(now) ? 1 : 0;
  }
  // The reset at 1000 opens the first interval. The loop runs from 1100 to 1001000, so resets fall
  // due at 501000 and again at 1001000, its very last step.
  EXPECT_EQ(resets, 2);
  gate.Request();
  // The last reset happened at now itself, so a full interval still lies ahead of this request.
  EXPECT_FALSE(gate.Due(now + 1));
  EXPECT_TRUE(gate.Due(now + 500000));
}

// Both ends of a connected stream: a socket pair, or on Windows, which has none, a TCP
// connection on loopback.
struct Pair {
  // Both ends stay kNoSocket if the connection cannot be made. There is no destructor: a test
  // hands one end or both to Link::Create and closes an end it kept with CloseSocket.
  Socket a = kNoSocket, b = kNoSocket;
  Pair() {
#ifdef _WIN32
    const Socket listener = OpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketLength len = sizeof(sa);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        listen(listener, 1) == 0) {
      std::string error;
      // Connecting before accept on the same thread does not deadlock, because the system
      // completes the connection into the listen queue, which has room for one.
      a = ConnectTcp("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), 5000, nullptr, &error);
      b = accept(listener, nullptr, nullptr);
    }
    CloseSocket(listener);
#else
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
#endif
  }
};

// Expects one SendSome call to take everything, which holds for the few bytes written here. A
// failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
void WriteBytes(Socket fd, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(SendSome(fd, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
}

TEST(HostWire, AnnouncedLengthsCostOnlyTheBytesThatArrive) {
  Pair pair;
  // A null secret gives a plain link, and the flag says whether this end is the server.
  auto link = Link::Create(pair.a, false, nullptr);
  // 6 MiB announced (what a sender may send), a kind byte and a stamp, then the peer goes.
  WriteBytes(pair.b, {0x00, 0x00, 0x60, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'x', 'y'});
  // Bytes already written are still delivered before the end of the stream, so the reader gets the
  // header and two payload bytes and only then sees the close.
  CloseSocket(pair.b);
  Message message;
  std::string error;
  // The limits are the greatest length accepted, the wait for a message to begin and the wait for
  // the rest of one already begun, both in milliseconds.
  EXPECT_EQ(ReadMessage(*link, {kMaxSenderMessage, 1000, 1000}, &message, &error),
            ReadStatus::kBroken);
  EXPECT_EQ(error, "connection closed inside a message");
  // The buffer must grow with what arrives. Reserving the announced size up front would give a
  // capacity of 6291456 and let a peer claim memory with four bytes.
  EXPECT_LE(message.payload.capacity(), 128u * 1024u);
}

// The length counts the kind byte, the 8-byte stamp and the payload, so 9 is the least a message
// can have and 8 is refused. The prefix is little endian: 00 00 80 00 reads as 0x800000, or
// 8388608.
TEST(HostWire, LengthsBeyondWhatThePeerMaySendAreMalformedAtOnce) {
  struct Case {
    std::vector<uint8_t> prefix;
    const char* error;
  } cases[] = {
      {{0x00, 0x00, 0x80, 0x00}, "malformed length prefix 8388608"},  // 8 MiB to a sender
      {{65, 0, 0, 0}, "malformed length prefix 65"},                  // one byte too long
      {{8, 0, 0, 0}, "malformed length prefix 8"},                    // shorter than a header
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Pair pair;
    auto link = Link::Create(pair.a, true, nullptr);
    WriteBytes(pair.b, c.prefix);  // nothing follows: the reader must not wait for it
    Message message;
    std::string error;
    // A reader that waited for the body would run into the 5000 ms limit and report a stall, not a
    // malformed prefix, so the status itself shows that it decided on the prefix alone.
    EXPECT_EQ(ReadMessage(*link, {kMaxViewerMessage, 1000, 5000}, &message, &error),
              ReadStatus::kMalformed);
    EXPECT_EQ(error, c.error);
    CloseSocket(pair.b);
  }
}

TEST(HostWire, AStallInsideAMessageEndsAtTheTimeOut) {
  Pair pair;
  auto link = Link::Create(pair.a, false, nullptr);
  WriteBytes(pair.b, {100, 0, 0, 0, 1});
  Message message;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  // The message announces 100 bytes but only its kind byte follows. The wait for a message to
  // begin is unlimited here (-1), so only the 300 ms limit inside a message can end the call.
  EXPECT_EQ(ReadMessage(*link, {kMaxSenderMessage, -1, 300}, &message, &error),
            ReadStatus::kBroken);
  EXPECT_EQ(error, "stalled inside a message");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // Silence between messages is the idle time-out's business.
  Pair quiet;
  auto idle = Link::Create(quiet.a, false, nullptr);
  // The limits are the other way round: nothing arrives, so the 200 ms wait applies. kIdle, unlike
  // kBroken, leaves the stream at a message boundary.
  EXPECT_EQ(ReadMessage(*idle, {kMaxSenderMessage, 200, 5000}, &message, &error),
            ReadStatus::kIdle);
  CloseSocket(pair.b);
  CloseSocket(quiet.b);
}

TEST(HostWire, MessagesRoundTripWithTheirBytes) {
  Pair pair;
  auto link = Link::Create(pair.a, false, nullptr);
  // Written by hand: length 14, kind 17, stamp 0x0102030405060708, "KELO" 1.
  WriteBytes(pair.b, {14, 0, 0, 0, 17, 8, 7, 6, 5, 4, 3, 2, 1, 'K', 'E', 'L', 'O', 1});
  Message message;
  std::string error;
  ASSERT_EQ(ReadMessage(*link, {kMaxViewerMessage, 1000, 1000}, &message, &error), ReadStatus::kOk)
      << error;
  EXPECT_EQ(message.kind, kKindHello);
  EXPECT_EQ(message.stamp_us, 0x0102030405060708u);
  EXPECT_EQ(message.payload, std::vector<uint8_t>({'K', 'E', 'L', 'O', 1}));
  // The five bytes taken from "1234" include the literal's closing zero, so the payload ends in 0
  // and the length is 1 + 8 + 5 = 14.
  const auto bytes =
      EncodeMessage(kKindKeyFrameRequest, 0, reinterpret_cast<const uint8_t*>("1234"), 5);
  EXPECT_EQ(bytes,
            std::vector<uint8_t>({14, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, '1', '2', '3', '4', 0}));
  CloseSocket(pair.b);
}

TEST(HostLink, ShutdownEndsAReadThatWaitsWithoutLimit) {
  // As a sender ends a viewer's connection whose reader waits for the next request.
  Pair pair;
  auto link = Link::Create(pair.a, true, nullptr);
  // Holds -1 until ReadSome returns, which shows the main thread whether the reader is still
  // waiting.
  std::atomic<int> result{-1};
  std::thread reader([&] {
    uint8_t byte = 0;
    size_t got = 0;
    result = static_cast<int>(link->ReadSome(&byte, 1, &got, -1));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(result, -1) << "the read did not wait";
  const auto start = std::chrono::steady_clock::now();
  // Called from another thread while the read is blocked. Should it fail to wake the reader, the
  // join below would never return.
  link->Shutdown();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(result, static_cast<int>(ReadResult::kClosed));
  CloseSocket(pair.b);
}

#ifndef _WIN32
class SecretFile {
 public:
  SecretFile(const std::string& content, mode_t mode) {
    char name[] = "/tmp/kse-secret-XXXXXX";
    // mkstemp replaces the X characters in name, so name must be a writable array and the path is
    // copied only after the call.
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      (void)!write(fd, content.data(), content.size());
      // Sets the exact mode of the case: mkstemp creates the file private to its owner, and
      // fchmod, unlike open, is not affected by the umask.
      fchmod(fd, mode);
      close(fd);
    }
  }
  ~SecretFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One trailing newline is not part of the secret, and the length is counted without it:
// "0123456789abcde" plus newline is 16 bytes on disk but 15 of secret, and is refused. A read bit
// for the group or for others is enough to refuse the file.
TEST(HostSecret, OnlyAPrivateFileOfEnoughBytesIsASecret) {
  struct Case {
    std::string content;
    mode_t mode;
    const char* error;  // empty: accepted
  } cases[] = {
      {"0123456789abcdef\n", 0600, ""},
      {"0123456789abcdef", 0400, ""},
      {"0123456789abcdef", 0640, "is open to other users"},
      {"0123456789abcdef", 0604, "is open to other users"},
      {"0123456789abcde\n", 0600, "must be 16 to 4096 bytes"},
      {std::string(4097, 'k'), 0600, "must be 16 to 4096 bytes"},
  };
  for (const auto& c : cases) {
    // Shortened so that the 4097-byte case does not flood the output. The mode appears in decimal,
    // so 0600 reads as 384.
    SCOPED_TRACE(c.content.substr(0, 20) + " " + std::to_string(c.mode));
    SecretFile file(c.content, c.mode);
    Secret secret;
    std::string error;
    const bool ok = secret.Load(file.path(), &error);
    EXPECT_EQ(ok, c.error[0] == '\0') << error;
    if (ok) {
      EXPECT_EQ(secret.bytes(), "0123456789abcdef");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  Secret missing;
  std::string error;
  EXPECT_FALSE(missing.Load("/nonexistent/secret", &error));
  EXPECT_NE(error.find("cannot read the secret file /nonexistent/secret"), std::string::npos);
}

// A TLS client and server over a socket pair, with the given secrets.
struct TlsResult {
  bool client_ok = false, server_ok = false;
  std::string client_error, server_error;
  std::vector<uint8_t> received;
};

// Runs the server on its own thread, since each side of a handshake waits for the other's
// messages. The threads write different fields of the result, and it is read only after the join.
TlsResult RunTls(const std::string& client_secret, const std::string& server_secret) {
  SecretFile client_file(client_secret, 0600), server_file(server_secret, 0600);
  Secret cs, ss;
  std::string error;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(cs.Load(client_file.path(), &error)) << error;
  EXPECT_TRUE(ss.Load(server_file.path(), &error)) << error;
  Pair pair;
  TlsResult r;
  auto client = Link::Create(pair.a, false, &cs);
  auto server = Link::Create(pair.b, true, &ss);
  std::thread server_thread([&] {
    r.server_ok = server->Handshake(3000, &r.server_error);
    if (!r.server_ok) {
      // Ends the connection so that the client does not sit out its own 3000 ms after the server
      // has given up.
      server->Shutdown();
      return;
    }
    uint8_t buffer[64];
    size_t got = 0;
    if (server->ReadSome(buffer, sizeof(buffer), &got, 3000) == ReadResult::kOk) {
      r.received.assign(buffer, buffer + got);
    }
  });
  r.client_ok = client->Handshake(3000, &r.client_error);
  if (r.client_ok) {
    const uint8_t hello[] = {'s', 'e', 'c', 'r', 'e', 't'};
    client->WriteAll(hello, sizeof(hello));
  } else {
    client->Shutdown();
  }
  server_thread.join();
  return r;
}

TEST(HostLink, TlsLinksNeedTheSameSecretOnBothSides) {
  const TlsResult same = RunTls("a shared secret of both", "a shared secret of both");
  EXPECT_TRUE(same.client_ok) << same.client_error;
  EXPECT_TRUE(same.server_ok) << same.server_error;
  EXPECT_EQ(same.received, std::vector<uint8_t>({'s', 'e', 'c', 'r', 'e', 't'}));

  // Both secrets are 23 bytes long and load without complaint, so the handshake can fail only
  // because their contents differ.
  const TlsResult differ = RunTls("a shared secret of both", "another secret entirely");
  EXPECT_FALSE(differ.server_ok);
  EXPECT_FALSE(differ.client_ok);
  EXPECT_NE(differ.client_error.find("TLS handshake failed"), std::string::npos)
      << differ.client_error;
  EXPECT_TRUE(differ.received.empty());
}

TEST(HostLink, AHandshakeWithASilentPeerEndsAtItsTimeOut) {
  SecretFile file("a shared secret of both", 0600);
  Secret secret;
  std::string error;
  ASSERT_TRUE(secret.Load(file.path(), &error));
  Pair pair;
  auto server = Link::Create(pair.b, true, &secret);
  const auto start = std::chrono::steady_clock::now();
  // The other end stays open and silent, so the call cannot end through a closed connection, only
  // through its 300 ms limit.
  EXPECT_FALSE(server->Handshake(300, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(error, "no TLS handshake within 300 ms");
  CloseSocket(pair.a);
}

TEST(HostLink, ATlsServerTakesNothingFromAPlainPeer) {
  SecretFile file("a shared secret of both", 0600);
  Secret secret;
  std::string error;
  ASSERT_TRUE(secret.Load(file.path(), &error));
  Pair pair;
  auto server = Link::Create(pair.b, true, &secret);
  // A plain viewer's hello, as the framing writes it.
  WriteBytes(pair.a, {14, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 'K', 'E', 'L', 'O', 1});
  // The first byte, 14, is not a TLS record type, so the hello cannot pass for the start of a
  // handshake.
  EXPECT_FALSE(server->Handshake(2000, &error));
  server->Shutdown();
  // What the plain peer got back is at most a TLS alert record, never a message.
  std::vector<uint8_t> back(256);
  // Comes after the server's Shutdown, so it does not block: it returns what was sent back, or 0
  // at the end of the stream.
  const long n = ReceiveSome(pair.a, back.data(), back.size());
  ASSERT_GE(n, 0);
  if (n > 0) {
    // 0x15, or 21, is the record type of a TLS alert.
    EXPECT_EQ(back[0], 0x15) << "not an alert record";
  }
  EXPECT_LT(n, 32);
  CloseSocket(pair.a);
}

#endif  // !_WIN32

}  // namespace
}  // namespace kelo_host
