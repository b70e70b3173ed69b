/*
 * Passes each packet to the viewers' sink first, then frame payloads to the RTP publisher on the
 * calling thread, which waits out the publisher's pacing.
 */
#include "sender/publish_sink.h"

#include "transport/wire.h"

namespace kelo_host {
namespace {

constexpr int kFrameHeaderSize = 17;
constexpr int kKindFrame = 1;     // SCREEN_DATA_FRAME
constexpr int kKindKeyFrame = 4;  // SCREEN_DATA_KEYFRAME

}  // namespace

PublishSink::PublishSink(IScreenDataTran* viewers, std::unique_ptr<RtpPublisher> publisher)
    : viewers_(viewers), publisher_(std::move(publisher)) {}

int PublishSink::SendScreenData(unsigned char* data, int length, int kind) {
  viewers_->SendScreenData(data, length, kind);
  // A 17-byte packet is header alone and is not published.
  if ((kind == kKindFrame || kind == kKindKeyFrame) && data != nullptr &&
      length > kFrameHeaderSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The clock is read under the lock, so stamps never run backwards between frames.
    publisher_->Send(data + kFrameHeaderSize, static_cast<size_t>(length - kFrameHeaderSize),
                     kind == kKindKeyFrame, static_cast<int64_t>(MonotonicMicros()));
  }
  return 1;
}

}  // namespace kelo_host
