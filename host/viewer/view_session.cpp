#include "viewer/view_session.h"

#include <string.h>

#include "content/stamp_code.h"
#include "system/clock.h"
#include "transport/net.h"
#include "transport/wire.h"
#include "viewer/stamp_reader.h"

namespace kelo_host {
namespace {

// A frame packet: the 17-byte header (type byte 0, ..., the key flag at byte 13), then the
// H.264 frame.
constexpr size_t kFrameHeaderBytes = 17;
constexpr size_t kKeyFlagByte = 13;
// Stamps older than this are not the live content's (a still picture shows stamp 0).
constexpr uint32_t kMaxLatencyMs = 60000;
// The samples of about a day at 15 frames per second: 4 MB at most.
constexpr size_t kMaxLatencySamples = 1 << 20;

// "1234" and a zero byte: the decoder's key-frame request.
constexpr uint8_t kKeyFrameRequest[5] = {0x31, 0x32, 0x33, 0x34, 0x00};

// What a sender that drops a connection still joining says, by goodbye or (during the TLS
// handshake) by the alert user_canceled.
constexpr char kBusyGoodbye[] =
    "the sender dropped this connection while it was joining: too many connections were "
    "joining at once (try again, or use --reconnect)";
constexpr char kCanceledHandshake[] =
    "the sender canceled the TLS handshake: too many connections were joining at once, or the "
    "handshake took longer than the sender waits (try again, or use --reconnect)";

}  // namespace

ViewSession::ViewSession(ViewState* state, int number) : state_(state), number_(number) {}

ViewSession::~ViewSession() {
  Cancel();
  Join();
}

void ViewSession::Start() {
  thread_ = std::thread([this] { Run(); });
}

void ViewSession::Cancel() {
  cancel_ = true;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    if (link_ != nullptr)
      link_->Shutdown();
  }
  std::lock_guard<std::mutex> lock(request_mutex_);
  writer_stop_ = true;
  request_wake_.notify_all();
}

void ViewSession::Join() {
  if (thread_.joinable())
    thread_.join();
}

void ViewSession::RequestKeyFrame() {
  std::lock_guard<std::mutex> lock(request_mutex_);
  request_pending_ = true;  // requests that pile up while one is written go out as one
  request_wake_.notify_all();
}

void ViewSession::Finish(SessionEnd end, const std::string& why) {
  if (end_ != SessionEnd::kRunning)
    return;
  end_ = cancel_ ? SessionEnd::kStopped : end;
  why_ = cancel_ ? "stopped" : why;
}

void ViewSession::Run() {
  if (Connect()) {
    writer_ = std::thread([this] { WriteRequests(); });
    Receive();
    {
      std::lock_guard<std::mutex> lock(request_mutex_);
      writer_stop_ = true;
      request_wake_.notify_all();
    }
    // A writer blocked on a sender that takes nothing is freed by ending the stream.
    link_->Shutdown();
    writer_.join();
  }
  done_ = true;
}

bool ViewSession::Connect() {
  std::string error;
  const Socket fd = ConnectTcp(state_->address, state_->timeout_ms, &cancel_, &error);
  if (fd == kNoSocket) {
    Finish(SessionEnd::kCannotConnect, error);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link_ = Link::Create(fd, false, state_->secret);
    if (link_ == nullptr) {
      Finish(SessionEnd::kCannotConnect, "no TLS session");
      return false;
    }
    if (cancel_)
      link_->Shutdown();
  }
  link_->SetWriteTimeout(state_->timeout_ms);
  if (!link_->Handshake(state_->timeout_ms, &error)) {
    if (link_->peer_canceled()) {
      Finish(SessionEnd::kBusy, kCanceledHandshake);
    } else {
      Finish(SessionEnd::kCannotConnect,
             error + " (the secret differs, or the sender runs without --secret-file)");
    }
    return false;
  }
  const auto hello =
      EncodeMessage(kKindHello, MonotonicMicros(), kHelloPayload, sizeof(kHelloPayload));
  if (!link_->WriteAll(hello.data(), hello.size())) {
    Finish(SessionEnd::kCannotConnect, "the sender closed the connection");
    return false;
  }
  return true;
}

void ViewSession::Receive() {
  // The sender sends a keep-alive every 2 s when it has nothing else: a silence of the
  // time-out means it is gone, also on a still screen.
  const ReadLimits limits = {kMaxSenderMessage, state_->timeout_ms, state_->timeout_ms};
  Message message;
  std::string why;
  bool heard = false;
  for (;;) {
    const ReadStatus status = ReadMessage(*link_, limits, &message, &why);
    if (status == ReadStatus::kOk) {
      heard = true;
      if (message.kind == SCREEN_DATA_FRAME || message.kind == SCREEN_DATA_FORMAT ||
          message.kind == SCREEN_DATA_KEYFRAME) {
        joined_ = true;
        Input(message.kind, message.payload, message.stamp_us);
      } else if (message.kind == kKindGoodbye) {
        const uint8_t reason = message.payload.empty() ? 0 : message.payload[0];
        if (reason == static_cast<uint8_t>(Goodbye::kFull)) {
          Finish(SessionEnd::kFull, "the sender already serves its maximum of viewers");
        } else if (reason == static_cast<uint8_t>(Goodbye::kBusy)) {
          Finish(SessionEnd::kBusy, kBusyGoodbye);
        } else {
          Finish(SessionEnd::kSenderEnded, "the sender ended the share");
        }
        return;
      }
      continue;  // keep-alives, and kinds of a later protocol
    }
    if (link_->peer_canceled()) {
      // Dropped while its handshake was ending on the sender's side.
      Finish(SessionEnd::kBusy, kCanceledHandshake);
      return;
    }
    if (status == ReadStatus::kIdle) {
      why = "the sender sent nothing for " + DescribeMs(state_->timeout_ms);
    } else if (!heard && !link_->encrypted()) {
      why += " before the stream began (does the sender need --secret-file?)";
    } else if (status == ReadStatus::kClosed) {
      why = "the sender closed the connection without a goodbye";
    }
    Finish(heard || status == ReadStatus::kIdle ? SessionEnd::kLost : SessionEnd::kCannotConnect,
           why);
    return;
  }
}

void ViewSession::Input(uint8_t kind, const std::vector<uint8_t>& payload, uint64_t stamp_us) {
  IScreenBrowseDecode* decoder = state_->decoder;
  uint8_t* data = const_cast<uint8_t*>(payload.data());
  const int length = static_cast<int>(payload.size());
  if (kind == SCREEN_DATA_FORMAT) {
    if (payload.size() >= 5 && payload[0] == 1) {
      const int w = payload[1] | (payload[2] << 8), h = payload[3] | (payload[4] << 8);
      if (w != format_w_ || h != format_h_)
        in_sync_ = false;  // a new size needs a key frame
      format_w_ = w;
      format_h_ = h;
    }
    decoder->InputBrowseData(data, length, 0);
    if (state_->recorder != nullptr)
      state_->recorder->OnFormat(payload.data(), payload.size());
    return;
  }
  state_->frames_received++;
  state_->bytes += payload.size();
  // The decoder asks for a key frame exactly when a frame packet marked as one (its header's
  // key flag, byte 13) fails to decode, from inside the call; the frames after a key frame
  // that decoded are shown. What is not a frame packet at all is dropped unseen.
  const bool frame_packet = payload.size() > kFrameHeaderBytes && payload[0] == 0;
  const bool key = frame_packet && payload[kKeyFlagByte] != 0;
  const int before = state_->key_frame_requests;
  decoder->InputBrowseData(data, length, 0);
  if (key)
    in_sync_ = state_->key_frame_requests == before;
  if (frame_packet && in_sync_)
    state_->frames_shown++;
  if (state_->recorder != nullptr) {
    state_->recorder->OnFrame(payload.data(), payload.size(), kind == SCREEN_DATA_KEYFRAME && key,
                              stamp_us, number_);
  }

  uint32_t stamp;
  if (state_->window != nullptr && state_->fit_mode &&
      ReadStampFromWindow(*state_->window, state_->stamp_x, state_->stamp_y, state_->pic_w,
                          state_->pic_h, state_->client_w, state_->client_h, &stamp)) {
    const uint32_t age = StampAge(stamp, static_cast<uint32_t>(NowMs()));
    std::lock_guard<std::mutex> lock(state_->latency_mutex);
    if (age < kMaxLatencyMs && state_->latencies_ms.size() < kMaxLatencySamples)
      state_->latencies_ms.push_back(age);
  }
}

void ViewSession::WriteRequests() {
  const auto request =
      EncodeMessage(kKindKeyFrameRequest, 0, kKeyFrameRequest, sizeof(kKeyFrameRequest));
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(request_mutex_);
      request_wake_.wait(lock, [&] { return request_pending_ || writer_stop_; });
      if (writer_stop_)
        return;
      request_pending_ = false;
    }
    if (!link_->WriteAll(request.data(), request.size()))
      return;
  }
}

}  // namespace kelo_host
