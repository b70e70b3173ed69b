// The RTP publisher against sockets of the test: what a media server receives, and the
// key-frame requests it sends back.
#include "sender/rtp_publisher.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/local_ports.h"

namespace kelo_host {
namespace {

using Bytes = std::vector<uint8_t>;

// A UDP socket bound to 127.0.0.1:port (0: any); -1 when the port is taken.
int BoundUdp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The media server's side: RTP on an even port, RTCP on the next one.
struct Server {
  // A free pair among the tests' ports: a pair found free and let go stays free, even with
  // the publisher's own sockets (which bind no port) opened meanwhile.
  Server() {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> even_port(kse::testing::kFirstTestPort / 2,
                                                 (kse::testing::TestPortsEnd() - 2) / 2);
    for (int attempt = 0; attempt < 50 && rtcp < 0; ++attempt) {
      port = uint16_t(even_port(random) * 2);
      rtp = BoundUdp(port);
      rtcp = rtp >= 0 ? BoundUdp(uint16_t(port + 1)) : -1;
      if (rtcp < 0)
        close(rtp);
    }
  }
  ~Server() {
    close(rtp);
    close(rtcp);
  }
  // The next datagram on fd, or an empty one after timeout_ms.
  static Bytes Receive(int fd, int timeout_ms = 2000, sockaddr_in* from = nullptr) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
      return {};
    Bytes d(2048);
    socklen_t size = sizeof(sockaddr_in);
    sockaddr_in ignored{};
    const ssize_t n = recvfrom(fd, d.data(), d.size(), 0,
                               reinterpret_cast<sockaddr*>(from ? from : &ignored), &size);
    d.resize(n > 0 ? size_t(n) : 0);
    return d;
  }
  int rtp = -1, rtcp = -1;
  uint16_t port = 0;
};

// One access unit in Annex B: parameter sets and a slice of slice_size bytes. sps and pps
// are the parameter sets' NAL headers (their importance bits as the encoder wrote them).
Bytes AccessUnit(uint8_t slice_type, size_t slice_size, uint8_t sps = 0x67, uint8_t pps = 0x68) {
  Bytes au = {0, 0, 0,   1,    sps,  0x4d, 0x00, 0x28, 0xaa, 0xbb, 0,         0,
              0, 1, pps, 0xee, 0x3c, 0x80, 0,    0,    0,    1,    slice_type};
  for (size_t i = 1; i < slice_size; ++i)
    au.push_back(uint8_t(0x10 + i % 200));
  return au;
}

struct Rtp {
  bool marker;
  int payload_type;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  Bytes payload;
};

Rtp ParseRtp(const Bytes& d) {
  EXPECT_GE(d.size(), 12u);
  EXPECT_EQ(d[0] >> 6, 2);
  return {(d[1] & 0x80) != 0,
          d[1] & 0x7F,
          uint16_t(d[2] << 8 | d[3]),
          uint32_t(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7],
          uint32_t(d[8]) << 24 | d[9] << 16 | d[10] << 8 | d[11],
          Bytes(d.begin() + 12, d.end())};
}

// The NAL units of one frame out of its RTP packets (single units and FU-A fragments), each
// as it stood in the access unit.
Bytes Depacketize(const std::vector<Rtp>& packets) {
  Bytes nal_units;
  for (const Rtp& p : packets) {
    const uint8_t type = p.payload[0] & 0x1F;
    if (type == 28) {  // FU-A: the first fragment carries the NAL header
      const bool first = (p.payload[1] & 0x80) != 0;
      if (first) {
        nal_units.insert(nal_units.end(), {0, 0, 0, 1});
        nal_units.push_back(uint8_t((p.payload[0] & 0xE0) | (p.payload[1] & 0x1F)));
      }
      nal_units.insert(nal_units.end(), p.payload.begin() + 2, p.payload.end());
    } else if (type == 24) {  // STAP-A: several units, each after its 16-bit size
      for (size_t at = 1; at + 2 <= p.payload.size();) {
        const size_t size = size_t(p.payload[at] << 8 | p.payload[at + 1]);
        nal_units.insert(nal_units.end(), {0, 0, 0, 1});
        nal_units.insert(nal_units.end(), p.payload.begin() + long(at + 2),
                         p.payload.begin() + long(at + 2 + size));
        at += 2 + size;
      }
    } else {
      nal_units.insert(nal_units.end(), {0, 0, 0, 1});
      nal_units.insert(nal_units.end(), p.payload.begin(), p.payload.end());
    }
  }
  return nal_units;
}

// The RTP packets of one frame, up to the one with the marker bit.
std::vector<Rtp> ReceiveFrame(int fd) {
  std::vector<Rtp> packets;
  for (;;) {
    const Bytes d = Server::Receive(fd);
    if (d.empty())
      break;
    packets.push_back(ParseRtp(d));
    if (packets.back().marker)
      break;
  }
  return packets;
}

TEST(RtpPublisher, FramesArriveWholeInPacketsThatFitAPathAndStepTheNinetyKilohertzClock) {
  Server server;
  ASSERT_GE(server.rtcp, 0);
  std::string error;
  auto publisher = RtpPublisher::Open("127.0.0.1", server.port, 1280, 720, "", &error);
  ASSERT_NE(publisher, nullptr) << error;

  const Bytes key = AccessUnit(0x65, 40000);
  const Bytes delta = AccessUnit(0x41, 300);
  ASSERT_TRUE(publisher->Send(key.data(), key.size(), true, 1000000));
  const std::vector<Rtp> first = ReceiveFrame(server.rtp);
  ASSERT_TRUE(publisher->Send(delta.data(), delta.size(), false, 1000000 + 66667));
  const std::vector<Rtp> second = ReceiveFrame(server.rtp);

  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Depacketize(first), key);
  EXPECT_EQ(Depacketize(second), delta);
  EXPECT_TRUE(first.back().marker && second.back().marker);
  uint16_t sequence = first[0].sequence;
  for (const auto* frame : {&first, &second}) {
    for (const Rtp& p : *frame) {
      EXPECT_EQ(p.payload_type, 96);
      EXPECT_EQ(p.ssrc, first[0].ssrc);
      EXPECT_EQ(p.sequence, sequence++);
      EXPECT_EQ(p.timestamp, frame->front().timestamp);
      EXPECT_LE(p.payload.size() + 12, 1200u);
    }
  }
  EXPECT_EQ(second[0].timestamp - first[0].timestamp, 6000u);  // 66.667 ms at 90 kHz
}

TEST(RtpPublisher, TheParameterSetsAggregateIsAsImportantAsTheMostImportantOfItsUnits) {
  // NAL headers of the parameter sets, and the aggregate's header that carries both: its
  // importance (NRI, bits 5 and 6) is the highest of theirs, its type 24 (STAP-A).
  struct Case {
    uint8_t sps, pps, aggregate;
  } cases[] = {
      {0x67, 0x68, 0x78},  // both 3, as the codec writes them
      {0x27, 0x48, 0x58},  // 1 and 2
      {0x47, 0x28, 0x58},  // 2 and 1
      {0x07, 0x08, 0x18},  // both 0: nothing to raise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.sps) << " " << int(c.pps));
    Server server;
    ASSERT_GE(server.rtcp, 0);
    std::string error;
    auto publisher = RtpPublisher::Open("127.0.0.1", server.port, 640, 480, "", &error);
    ASSERT_NE(publisher, nullptr) << error;
    // A slice too large to join the aggregate.
    const Bytes frame = AccessUnit(0x65, 3000, c.sps, c.pps);
    ASSERT_TRUE(publisher->Send(frame.data(), frame.size(), true, 0));
    const std::vector<Rtp> packets = ReceiveFrame(server.rtp);
    ASSERT_FALSE(packets.empty());
    ASSERT_FALSE(packets[0].payload.empty());
    EXPECT_EQ(packets[0].payload[0], c.aggregate);
    EXPECT_EQ(Depacketize(packets), frame);
  }
}

TEST(RtpPublisher, AKeyFrameLeavesPacedInShortBursts) {
  Server server;
  ASSERT_GE(server.rtcp, 0);
  std::string error;
  auto publisher = RtpPublisher::Open("127.0.0.1", server.port, 1920, 1080, "", &error);
  ASSERT_NE(publisher, nullptr) << error;
  const Bytes key = AccessUnit(0x65, 150000);  // about 130 datagrams

  std::vector<Rtp> packets;
  std::thread server_thread([&] { packets = ReceiveFrame(server.rtp); });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(publisher->Send(key.data(), key.size(), true, 0));
  const auto took = std::chrono::steady_clock::now() - start;
  server_thread.join();
  ASSERT_GT(packets.size(), 100u);
  EXPECT_EQ(Depacketize(packets), key);
  // Four datagrams per millisecond at most.
  EXPECT_GE(took, std::chrono::milliseconds(packets.size() / 4 - 1));
}

// An RTCP packet of the given type and format (the count field), size in 32-bit words
// after the header.
Bytes Rtcp(uint8_t type, uint8_t format, int words) {
  Bytes p = {uint8_t(0x80 | format), type, 0, uint8_t(words)};
  p.resize(4 + size_t(words) * 4, 0x11);
  return p;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(RtpPublisher, OnlyPictureLossAndFullIntraRequestsAskForAKeyFrame) {
  const Bytes receiver_report = Rtcp(201, 1, 7);
  const Bytes pli = Rtcp(206, 1, 2);
  Bytes truncated = Join({receiver_report, pli});
  truncated.pop_back();
  Bytes not_rtcp = pli;
  not_rtcp[0] = 0x40 | 1;  // version 1
  struct Case {
    const char* name;
    Bytes datagram;
    bool asks;
  } cases[] = {
      {"picture loss", pli, true},
      {"full intra request", Rtcp(206, 4, 4), true},
      {"after a receiver report", Join({receiver_report, pli}), true},
      {"receiver report", receiver_report, false},
      {"retransmission request", Rtcp(205, 1, 3), false},
      {"bit-rate estimate", Rtcp(206, 15, 5), false},
      {"request cut short", truncated, false},
      {"not RTCP", not_rtcp, false},
      {"empty", {}, false},
      {"header only, cut", Bytes(pli.begin(), pli.begin() + 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RtcpAsksForKeyFrame(c.datagram.data(), c.datagram.size()), c.asks);
  }
}

TEST(RtpPublisher, HearsKeyFrameRequestsOnTheSenderReportPort) {
  Server server;
  ASSERT_GE(server.rtcp, 0);
  std::string error;
  auto publisher = RtpPublisher::Open("127.0.0.1", server.port, 640, 480, "", &error);
  ASSERT_NE(publisher, nullptr) << error;
  const Bytes frame = AccessUnit(0x65, 500);
  ASSERT_TRUE(publisher->Send(frame.data(), frame.size(), true, 0));
  // The first sender report tells where the publisher hears.
  sockaddr_in from{};
  const Bytes report = Server::Receive(server.rtcp, 2000, &from);
  ASSERT_GE(report.size(), 8u);
  EXPECT_EQ(report[1], 200);  // SR
  EXPECT_FALSE(publisher->TakeKeyFrameRequest());

  auto send_back = [&](const Bytes& d) {
    sendto(server.rtcp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    pollfd p = {publisher->rtcp_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
  };
  send_back(Rtcp(201, 0, 1));
  EXPECT_FALSE(publisher->TakeKeyFrameRequest());
  send_back(Rtcp(201, 0, 1));
  send_back(Rtcp(206, 1, 2));
  EXPECT_TRUE(publisher->TakeKeyFrameRequest());
  EXPECT_FALSE(publisher->TakeKeyFrameRequest());  // taken
}

TEST(RtpPublisher, AServerThatIsNotUpYetCostsNoBusyWaitAndNoFrameOnceItIs) {
  int rtp = -1, rtcp = -1;
  uint16_t port = 0;
  {
    Server free_ports;  // found free, then let go
    ASSERT_GE(free_ports.rtcp, 0);
    port = free_ports.port;
  }
  std::string error;
  auto publisher = RtpPublisher::Open("127.0.0.1", port, 640, 480, "", &error);
  ASSERT_NE(publisher, nullptr) << error;
  const Bytes frame = AccessUnit(0x65, 500);
  ASSERT_TRUE(publisher->Send(frame.data(), frame.size(), true, 0));
  // Nothing listened: the socket is in error until the error is read.
  pollfd p = {publisher->rtcp_fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_FALSE(publisher->TakeKeyFrameRequest());
  EXPECT_EQ(poll(&p, 1, 100), 0);

  // The server starts: the next frame reaches it whole.
  rtp = BoundUdp(port);
  rtcp = BoundUdp(uint16_t(port + 1));
  ASSERT_GE(rtp, 0);
  ASSERT_TRUE(publisher->Send(frame.data(), frame.size(), false, 66667));
  EXPECT_EQ(Depacketize(ReceiveFrame(rtp)), frame);
  close(rtp);
  close(rtcp);
}

// The server's side of SRTP with the key: what it can read of a datagram (empty when the
// key does not authenticate it).
class SrtpReader {
 public:
  explicit SrtpReader(const std::string& key, srtp_ssrc_type_t direction = ssrc_any_inbound) {
    srtp_init();
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = direction;
    policy.key = reinterpret_cast<unsigned char*>(const_cast<char*>(key.data()));
    policy.window_size = 1024;
    EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
  }
  ~SrtpReader() { srtp_dealloc(session_); }
  Bytes Rtp(Bytes d) {
    int size = int(d.size());
    if (srtp_unprotect(session_, d.data(), &size) != srtp_err_status_ok)
      return {};
    d.resize(size_t(size));
    return d;
  }
  Bytes Rtcp(Bytes d) {
    int size = int(d.size());
    if (srtp_unprotect_rtcp(session_, d.data(), &size) != srtp_err_status_ok)
      return {};
    d.resize(size_t(size));
    return d;
  }
  // RTCP protected with the key, as a server that protects its feedback sends it.
  Bytes ProtectRtcp(Bytes d) {
    int size = int(d.size());
    d.resize(d.size() + SRTP_MAX_TRAILER_LEN + 4);
    EXPECT_EQ(srtp_protect_rtcp(session_, d.data(), &size), srtp_err_status_ok);
    d.resize(size_t(size));
    return d;
  }

 private:
  srtp_t session_ = nullptr;
};

TEST(RtpPublisher, WithAKeyOnlyItsHolderReadsTheStreamAndFeedbackIsHeardEitherWay) {
  const std::string key(RtpPublisher::kSrtpKeyBytes, '\x5a');
  std::string other_key = key;
  other_key[3] = '\x11';
  Server server;
  ASSERT_GE(server.rtcp, 0);
  std::string error;
  auto publisher = RtpPublisher::Open("127.0.0.1", server.port, 1280, 720, key, &error);
  ASSERT_NE(publisher, nullptr) << error;
  EXPECT_TRUE(publisher->loopback());

  const Bytes key_frame = AccessUnit(0x65, 20000);
  std::vector<Bytes> datagrams;
  std::thread server_thread([&] {
    for (Bytes d = Server::Receive(server.rtp); !d.empty(); d = Server::Receive(server.rtp, 300))
      datagrams.push_back(d);
  });
  ASSERT_TRUE(publisher->Send(key_frame.data(), key_frame.size(), true, 0));
  server_thread.join();
  ASSERT_FALSE(datagrams.empty());
  SrtpReader reader(key), stranger(other_key);
  std::vector<Rtp> packets;
  for (const Bytes& d : datagrams) {
    EXPECT_LE(d.size(), 1200u);
    EXPECT_TRUE(stranger.Rtp(d).empty());
    const Bytes plain = reader.Rtp(d);
    ASSERT_FALSE(plain.empty());
    packets.push_back(ParseRtp(plain));
  }
  EXPECT_EQ(Depacketize(packets), key_frame);
  // The sender report is SRTCP too.
  sockaddr_in from{};
  const Bytes report = Server::Receive(server.rtcp, 2000, &from);
  EXPECT_EQ(reader.Rtcp(report).at(1), 200);

  auto send_back = [&](const Bytes& d) {
    sendto(server.rtcp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    pollfd p = {publisher->rtcp_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
  };
  send_back(Rtcp(206, 1, 2));  // Janus's feedback, in the clear
  EXPECT_TRUE(publisher->TakeKeyFrameRequest());
  send_back(
      SrtpReader(key, ssrc_any_outbound).ProtectRtcp(Join({Rtcp(201, 1, 7), Rtcp(206, 1, 2)})));
  EXPECT_TRUE(publisher->TakeKeyFrameRequest());
  send_back(Rtcp(201, 0, 1));
  EXPECT_FALSE(publisher->TakeKeyFrameRequest());
}

// The RTCP packets of a compound datagram, each whole; empty when a length does not add up.
std::vector<Bytes> SplitCompound(const Bytes& d) {
  std::vector<Bytes> packets;
  for (size_t at = 0; at < d.size();) {
    if (at + 4 > d.size() || (d[at] >> 6) != 2)
      return {};
    const size_t length = (size_t(d[at + 2]) << 8 | d[at + 3]) * 4 + 4;
    if (at + length > d.size())
      return {};
    packets.emplace_back(d.begin() + long(at), d.begin() + long(at + length));
    at += length;
  }
  return packets;
}

uint32_t Word(const Bytes& d, size_t at) {
  return uint32_t(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
}

// The CNAME of an SDES packet of one chunk for ssrc: its text, or empty when the packet is
// not that (the chunk's items end with a zero item and pad to 32 bits).
std::string CnameOf(const Bytes& sdes, uint32_t ssrc) {
  if (sdes.size() < 12 || sdes[1] != 202 || (sdes[0] & 0x1F) != 1 || Word(sdes, 4) != ssrc)
    return "";
  std::string cname;
  size_t at = 8;
  while (at < sdes.size() && sdes[at] != 0) {
    if (at + 2 > sdes.size() || at + 2 + sdes[at + 1] > sdes.size())
      return "";
    if (sdes[at] == 1)
      cname.assign(sdes.begin() + long(at + 2), sdes.begin() + long(at + 2 + sdes[at + 1]));
    at += 2 + sdes[at + 1];
  }
  // The end item, then zeros up to the packet's end, which is on a 32-bit boundary.
  for (; at < sdes.size(); ++at) {
    if (sdes[at] != 0)
      return "";
  }
  return cname;
}

TEST(RtpPublisher, SenderReportsAreCompoundPacketsThatNameTheSource) {
  const std::string key(RtpPublisher::kSrtpKeyBytes, '\x3c');
  std::vector<std::string> cnames;
  for (const std::string& srtp_key : {std::string(), key, std::string()}) {
    SCOPED_TRACE(srtp_key.empty() ? "RTP" : "SRTP");
    Server server;
    ASSERT_GE(server.rtcp, 0);
    std::string error;
    auto publisher = RtpPublisher::Open("127.0.0.1", server.port, 640, 480, srtp_key, &error);
    ASSERT_NE(publisher, nullptr) << error;
    const Bytes frame = AccessUnit(0x65, 500);
    ASSERT_TRUE(publisher->Send(frame.data(), frame.size(), true, 0));
    Bytes report = Server::Receive(server.rtcp);
    Bytes first_rtp = Server::Receive(server.rtp);
    if (!srtp_key.empty()) {
      SrtpReader reader(srtp_key);
      report = reader.Rtcp(report);  // SRTCP that the key authenticates
      first_rtp = reader.Rtp(first_rtp);
    }
    ASSERT_GE(first_rtp.size(), 12u);
    const uint32_t ssrc = ParseRtp(first_rtp).ssrc;

    const std::vector<Bytes> packets = SplitCompound(report);
    ASSERT_EQ(packets.size(), 2u) << "a sender report and a source description";
    EXPECT_EQ(packets[0][1], 200);
    EXPECT_EQ(packets[0].size(), 28u);  // a report without receiver blocks
    EXPECT_EQ(Word(packets[0], 4), ssrc);
    const std::string cname = CnameOf(packets[1], ssrc);
    EXPECT_GE(cname.size(), 16u) << "RFC 7022: at least 96 random bits";
    for (char c : cname)
      EXPECT_TRUE(isprint(static_cast<unsigned char>(c)));
    cnames.push_back(cname);
  }
  // Each publisher its own name: nothing of the machine or its user in it.
  EXPECT_NE(cnames[0], cnames[2]);
}

TEST(RtpPublisher, AddressesThatCannotWorkAreRefusedWithAReason) {
  for (int port : {0, 65535, -1}) {
    std::string error;
    EXPECT_EQ(RtpPublisher::Open("127.0.0.1", port, 16, 16, "", &error), nullptr);
    EXPECT_NE(error.find("port"), std::string::npos) << error;
  }
  std::string error;
  EXPECT_EQ(RtpPublisher::Open("no-such-host.invalid", 5004, 16, 16, "", &error), nullptr);
  EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos) << error;
  for (size_t size :
       {size_t(1), RtpPublisher::kSrtpKeyBytes - 1, RtpPublisher::kSrtpKeyBytes + 1}) {
    EXPECT_EQ(RtpPublisher::Open("127.0.0.1", 5004, 16, 16, std::string(size, 'k'), &error),
              nullptr);
    EXPECT_NE(error.find("SRTP key"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kelo_host
