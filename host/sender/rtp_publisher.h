// Publishes the encoder's H.264 frames as one RTP stream (payload type 96, packetization
// mode 1) to a media server, with RTCP sender reports beside it on the next port (each a
// compound packet with the stream's random CNAME), and hears
// the key-frame requests (RTCP PLI and FIR) that the server forwards from its viewers. With
// a key, the stream is SRTP (AES_CM_128_HMAC_SHA1_80, RFC 3711): the server takes only the
// packets of whoever has the key, and nobody else can see the screen on the way.
//
// libavformat's RTP muxer packetizes (the importance bits of its aggregation packets are set
// on the way out); the sockets are our own, so that the RTCP that comes back on the
// sender-report port can be read. The Windows build has no publisher (libavformat
// and libsrtp are not built for Windows): Missing says so, and Open fails with that line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>

#include "transport/socket.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct srtp_ctx_t_;

namespace kelo_host {

class RtpPublisher {
 public:
  // The SRTP master key and salt.
  static constexpr size_t kSrtpKeyBytes = 30;

  // Null when this build can publish; otherwise the one line that --publish answers with.
  static const char* Missing();
  // Reads an SRTP key: the base64 text of its kSrtpKeyBytes bytes (as Janus's srtpcrypto
  // holds it), in a file that only its owner can read. False with a one-line error.
  static bool LoadKey(const std::string& path, std::string* key, std::string* error);

  // host:port receives RTP; host:(port + 1) receives RTCP. width x height is the picture
  // size of the stream as it starts (the stream's own parameter sets carry every later one).
  // srtp_key: kSrtpKeyBytes bytes, or empty for plain RTP. Null with a one-line reason in
  // *error when the address cannot be resolved, the key is not one, or the muxer cannot be
  // set up.
  static std::unique_ptr<RtpPublisher> Open(const std::string& host,
                                            int port,
                                            int width,
                                            int height,
                                            const std::string& srtp_key,
                                            std::string* error);
  ~RtpPublisher();
  RtpPublisher(const RtpPublisher&) = delete;
  RtpPublisher& operator=(const RtpPublisher&) = delete;

  // One access unit in Annex B (start codes), as the codec writes it; time_us is the
  // capture time in microseconds on any steadily increasing clock. False when it could not
  // be packetized; a datagram that the network drops is not an error. Paces its datagrams:
  // a key frame of 100 KB takes about 25 ms.
  bool Send(const uint8_t* data, size_t size, bool key_frame, int64_t time_us);

  // Reads the RTCP that came back, without waiting (SRTCP or plain). True when it held a
  // PLI or FIR.
  bool TakeKeyFrameRequest();
  // True when the server is on this machine (a loopback address).
  bool loopback() const { return loopback_; }

  // The RTCP socket, to wait on: readable when something came back, in error when nothing
  // listened on the server's side (TakeKeyFrameRequest reads the error away).
  Socket rtcp_fd() const { return rtcp_fd_; }

  // Datagrams sent so far (RTP and RTCP) and their bytes.
  uint64_t packets_sent() const { return packets_sent_; }
  uint64_t bytes_sent() const { return bytes_sent_; }

 private:
  RtpPublisher() = default;
  static int WriteDatagram(void* opaque, uint8_t* data, int size);
  // Waits, when this datagram would make the burst too long.
  void Pace();

  // Protects one datagram of the muxer into out_; its size there, or -1.
  int Protect(const uint8_t* data, int size, bool rtcp);

  Socket rtp_fd_ = kNoSocket;
  Socket rtcp_fd_ = kNoSocket;
  bool loopback_ = false;
  srtp_ctx_t_* srtp_out_ = nullptr;  // null: plain RTP
  srtp_ctx_t_* srtp_in_ = nullptr;   // the RTCP that comes back
  uint8_t out_[1500 + 160];          // a protected datagram (its tag and index grow it)
  AVFormatContext* muxer_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVPacket* packet_ = nullptr;  // reused for every frame
  bool started_ = false;        // the muxer's header is written
  int64_t first_time_us_ = -1;
  std::chrono::steady_clock::time_point window_start_{};
  int window_datagrams_ = 0;
  uint64_t packets_sent_ = 0;
  uint64_t bytes_sent_ = 0;
};

// True when the RTCP compound packet holds a picture loss indication or a full intra request
// (payload-specific feedback, RFC 4585 and RFC 5104). Reads nothing past size.
bool RtcpAsksForKeyFrame(const uint8_t* data, size_t size);

}  // namespace kelo_host
