#include "sender/rtp_publisher.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include <gnutls/gnutls.h>
#include <srtp2/srtp.h>

#include "transport/link.h"
#include "transport/net.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace kelo_host {
namespace {

constexpr int kPayloadType = 96;
// RTP packets stay well below a path MTU of 1500 once the server wraps them in SRTP for its
// browsers.
constexpr int kMaxDatagram = 1200;
// What SRTP adds to a datagram of this suite: RTP a 10-byte tag, RTCP a 4-byte index as well.
constexpr int kSrtpGrowth = 14;
constexpr AVRational kMicroseconds = {1, 1000000};
// A key frame is a hundred datagrams or more. Sent in one burst, they overflow the receive
// buffer of the server's socket (about 90 such datagrams by default on Linux) while it
// relays the first ones to its viewers, and every viewer loses the frame. Measured with
// Janus relaying to 30 viewers on the same machine: 16 datagrams per millisecond lost
// packets, 8 still did, 4 lost none. At most this many datagrams leave in each window
// (about 38 Mbit/s at the peak: a key frame of 100 KB takes 25 ms).
constexpr int kBurstDatagrams = 4;
constexpr auto kBurstWindow = std::chrono::microseconds(1000);

// A UDP socket that sends to host:port and hears only that address; -1 on failure.
int ConnectedUdp(const std::string& host, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0)
    *error = "cannot send to " + host + ":" + service;
  return fd;
}

// One SRTP session of the key, for what we send (outbound) or what comes back (inbound);
// null when libsrtp refuses it.
srtp_ctx_t_* SrtpSession(const std::string& key, srtp_ssrc_type_t direction) {
  static std::once_flag initialized;
  static bool ok = false;
  std::call_once(initialized, [] { ok = srtp_init() == srtp_err_status_ok; });
  if (!ok)
    return nullptr;
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = direction;
  policy.key = reinterpret_cast<unsigned char*>(const_cast<char*>(key.data()));
  policy.window_size = 1024;
  srtp_t session = nullptr;
  return srtp_create(&session, &policy) == srtp_err_status_ok ? session : nullptr;
}

bool IsLoopbackPeer(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
         IsLoopback(reinterpret_cast<sockaddr*>(&peer));
}

// RTCP packet types of the common header (RFC 3550) and the feedback messages (RFC 4585).
bool IsRtcp(const uint8_t* data, int size) {
  return size >= 8 && (data[0] >> 6) == 2 && data[1] >= 200 && data[1] <= 206;
}

// The canonical name that every sender report carries beside it (RFC 3550 6.5.1): random
// for each publisher (RFC 7022, 96 bits), so that it tells nothing of the machine or its user.
std::string RandomCname() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string cname;
  for (int i = 0; i < 12; ++i) {
    const unsigned byte = random() & 0xFF;
    cname += kHex[byte >> 4];
    cname += kHex[byte & 0xF];
  }
  return cname;
}

// The muxer writes an aggregation packet (STAP-A, which carries the parameter sets) with an
// importance (NRI) of 0; RFC 6184 5.7.1 asks for the highest of its units' (3 for parameter
// sets), and receivers may drop or deprioritise a packet of 0. Sets it, and the forbidden
// bit as the OR of its units', in place; any other RTP packet is left as it is.
void MarkAggregateImportance(uint8_t* rtp, int size) {
  constexpr uint8_t kStapA = 24;
  if (size < 12 || (rtp[0] >> 6) != 2)
    return;
  int end = size;
  if ((rtp[0] & 0x20) != 0)  // padding: its count is the last byte
    end -= rtp[size - 1];
  int at = 12 + 4 * (rtp[0] & 0x0F);
  if ((rtp[0] & 0x10) != 0) {  // a header extension: 4 bytes, then its length in words
    if (at + 4 > end)
      return;
    at += 4 + 4 * (rtp[at + 2] << 8 | rtp[at + 3]);
  }
  if (at >= end || (rtp[at] & 0x1F) != kStapA)
    return;
  uint8_t bits = 0;  // F and NRI of the units
  for (int unit = at + 1; unit + 2 < end;) {
    const int length = rtp[unit] << 8 | rtp[unit + 1];
    if (length == 0 || unit + 2 + length > end)
      return;  // not an aggregate we wrote: leave it
    const uint8_t header = rtp[unit + 2];
    bits = uint8_t((bits & 0x80) | (header & 0x80) | std::max(bits & 0x60, header & 0x60));
    unit += 2 + length;
  }
  rtp[at] = uint8_t(bits | kStapA);
}

}  // namespace

const char* RtpPublisher::Missing() {
  return nullptr;
}

bool RtpPublisher::LoadKey(const std::string& path, std::string* key, std::string* error) {
  Secret text;
  if (!text.Load(path, error))
    return false;
  gnutls_datum_t in = {reinterpret_cast<unsigned char*>(const_cast<char*>(text.bytes().data())),
                       static_cast<unsigned>(text.bytes().size())};
  gnutls_datum_t out = {nullptr, 0};
  const bool ok = gnutls_base64_decode2(&in, &out) == GNUTLS_E_SUCCESS && out.size == kSrtpKeyBytes;
  if (ok)
    key->assign(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  if (!ok)
    *error = "the key in " + path + " is not the base64 of 30 bytes (scripts/janus-config " +
             "writes one)";
  return ok;
}

bool RtcpAsksForKeyFrame(const uint8_t* data, size_t size) {
  constexpr uint8_t kPayloadSpecificFeedback = 206;
  constexpr uint8_t kPictureLoss = 1, kFullIntraRequest = 4;
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t* p = data + at;
    if ((p[0] >> 6) != 2)
      return false;  // not RTCP: stop reading
    const size_t length = (size_t(p[2]) << 8 | p[3]) * 4 + 4;
    if (at + length > size)
      return false;
    const uint8_t format = p[0] & 0x1F;
    if (p[1] == kPayloadSpecificFeedback && (format == kPictureLoss || format == kFullIntraRequest))
      return true;
    at += length;
  }
  return false;
}

std::unique_ptr<RtpPublisher> RtpPublisher::Open(const std::string& host,
                                                 int port,
                                                 int width,
                                                 int height,
                                                 const std::string& srtp_key,
                                                 std::string* error) {
  if (port < 1 || port > 65534) {
    *error = "the RTP port must be from 1 to 65534";
    return nullptr;
  }
  if (!srtp_key.empty() && srtp_key.size() != kSrtpKeyBytes) {
    *error = "an SRTP key is " + std::to_string(kSrtpKeyBytes) + " bytes";
    return nullptr;
  }
  std::unique_ptr<RtpPublisher> self(new RtpPublisher());
  self->rtp_fd_ = ConnectedUdp(host, port, error);
  if (self->rtp_fd_ < 0)
    return nullptr;
  self->rtcp_fd_ = ConnectedUdp(host, port + 1, error);
  if (self->rtcp_fd_ < 0)
    return nullptr;
  self->loopback_ = IsLoopbackPeer(self->rtp_fd_);
  if (!srtp_key.empty()) {
    self->srtp_out_ = SrtpSession(srtp_key, ssrc_any_outbound);
    self->srtp_in_ = SrtpSession(srtp_key, ssrc_any_inbound);
    if (self->srtp_out_ == nullptr || self->srtp_in_ == nullptr) {
      *error = "libsrtp refused the key";
      return nullptr;
    }
  }

  if (avformat_alloc_output_context2(&self->muxer_, nullptr, "rtp", nullptr) < 0) {
    *error = "the RTP muxer is missing";
    return nullptr;
  }
  AVStream* stream = avformat_new_stream(self->muxer_, nullptr);
  if (stream == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_H264;
  stream->codecpar->width = width > 0 ? width : 16;
  stream->codecpar->height = height > 0 ? height : 16;
  stream->time_base = AVRational{1, 90000};
  auto* buffer = static_cast<uint8_t*>(av_malloc(kMaxDatagram));
  self->io_ = avio_alloc_context(buffer, kMaxDatagram, 1, self.get(), nullptr,
                                 &RtpPublisher::WriteDatagram, nullptr);
  if (self->io_ == nullptr) {
    av_free(buffer);
    *error = "out of memory";
    return nullptr;
  }
  // The muxer sizes its packets by the output's packet size and flushes each one: every
  // write is one whole datagram.
  self->io_->max_packet_size = kMaxDatagram - (self->srtp_out_ != nullptr ? kSrtpGrowth : 0);
  self->muxer_->pb = self->io_;
  self->muxer_->flags |= AVFMT_FLAG_CUSTOM_IO;
  av_opt_set_int(self->muxer_->priv_data, "payload_type", kPayloadType, 0);
  av_opt_set_int(self->muxer_->priv_data, "ssrc", std::random_device()() & 0x7FFFFFFF, 0);
  // With a name, the muxer follows each sender report with a source description of it in
  // the same datagram: the compound packet that RFC 3550 6.1 asks for.
  av_opt_set(self->muxer_->priv_data, "cname", RandomCname().c_str(), 0);
  self->packet_ = av_packet_alloc();
  if (self->packet_ == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  if (avformat_write_header(self->muxer_, nullptr) < 0) {
    *error = "the RTP muxer refused the stream";
    return nullptr;
  }
  self->started_ = true;
  return self;
}

RtpPublisher::~RtpPublisher() {
  if (muxer_ != nullptr) {
    if (started_)
      av_write_trailer(muxer_);
    avformat_free_context(muxer_);
  }
  av_packet_free(&packet_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (srtp_out_ != nullptr)
    srtp_dealloc(srtp_out_);
  if (srtp_in_ != nullptr)
    srtp_dealloc(srtp_in_);
  if (rtp_fd_ >= 0)
    close(rtp_fd_);
  if (rtcp_fd_ >= 0)
    close(rtcp_fd_);
}

int RtpPublisher::WriteDatagram(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<RtpPublisher*>(opaque);
  // The muxer writes its sender reports into the same output: they go to the RTCP port,
  // from the socket on which the server's feedback comes back.
  const bool rtcp = IsRtcp(data, size);
  if (!rtcp)
    MarkAggregateImportance(data, size);
  const int fd = rtcp ? self->rtcp_fd_ : self->rtp_fd_;
  const uint8_t* datagram = data;
  int length = size;
  if (self->srtp_out_ != nullptr) {
    length = self->Protect(data, size, rtcp);
    if (length < 0)
      return size;  // not sent: libsrtp refused it
    datagram = self->out_;
  }
  self->Pace();
  ssize_t sent = send(fd, datagram, size_t(length), MSG_NOSIGNAL);
  // A port that was closed when an earlier datagram arrived (the server not started yet)
  // fails the next send once; the datagram itself can still go.
  if (sent < 0 && errno == ECONNREFUSED)
    sent = send(fd, datagram, size_t(length), MSG_NOSIGNAL);
  if (sent == length) {
    ++self->packets_sent_;
    self->bytes_sent_ += size_t(length);
  }
  return size;  // a lost datagram is the network's business, not the muxer's
}

int RtpPublisher::Protect(const uint8_t* data, int size, bool rtcp) {
  if (size < 0 || size > int(sizeof out_) - SRTP_MAX_TRAILER_LEN - 4)
    return -1;
  memcpy(out_, data, size_t(size));
  int length = size;
  const srtp_err_status_t rc =
      rtcp ? srtp_protect_rtcp(srtp_out_, out_, &length) : srtp_protect(srtp_out_, out_, &length);
  return rc == srtp_err_status_ok ? length : -1;
}

void RtpPublisher::Pace() {
  auto now = std::chrono::steady_clock::now();
  if (now - window_start_ >= kBurstWindow) {
    window_start_ = now;
    window_datagrams_ = 0;
  }
  if (window_datagrams_ == kBurstDatagrams) {
    std::this_thread::sleep_until(window_start_ + kBurstWindow);
    window_start_ = std::chrono::steady_clock::now();
    window_datagrams_ = 0;
  }
  ++window_datagrams_;
}

bool RtpPublisher::Send(const uint8_t* data, size_t size, bool key_frame, int64_t time_us) {
  if (data == nullptr || size == 0 || size > INT32_MAX)
    return false;
  if (first_time_us_ < 0)
    first_time_us_ = time_us;
  AVPacket* packet = packet_;
  // The muxer only reads the payload.
  packet->data = const_cast<uint8_t*>(data);
  packet->size = int(size);
  packet->stream_index = 0;
  packet->pts = packet->dts =
      av_rescale_q(time_us - first_time_us_, kMicroseconds, muxer_->streams[0]->time_base);
  if (key_frame)
    packet->flags |= AV_PKT_FLAG_KEY;
  const int rc = av_write_frame(muxer_, packet);
  packet->data = nullptr;
  packet->size = 0;
  packet->flags = 0;
  return rc >= 0;
}

bool RtpPublisher::TakeKeyFrameRequest() {
  bool asked = false;
  uint8_t datagram[1500];
  uint8_t plain[sizeof datagram];
  for (;;) {
    const ssize_t n = recv(rtcp_fd_, datagram, sizeof datagram, 0);
    if (n < 0 && errno == ECONNREFUSED)
      continue;  // the error is read; more may wait
    if (n <= 0)
      break;  // nothing more
    // Janus sends its feedback to an SRTP source in the clear: SRTCP is read when it comes,
    // plain RTCP otherwise. Either way it comes from the server's address (the socket is
    // connected), and a forged request costs no more than the key-frame gate lets through.
    int length = int(n);
    const uint8_t* rtcp = datagram;
    if (srtp_in_ != nullptr) {
      memcpy(plain, datagram, size_t(n));
      if (srtp_unprotect_rtcp(srtp_in_, plain, &length) == srtp_err_status_ok)
        rtcp = plain;
      else
        length = int(n);
    }
    asked = RtcpAsksForKeyFrame(rtcp, size_t(length)) || asked;
  }
  return asked;
}

}  // namespace kelo_host
