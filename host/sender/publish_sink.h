// The encoder's sink when the sender also publishes to a media server: every packet goes to
// the viewers' hub (which keeps the share's figures, with or without viewers), and every
// frame goes out as RTP as well.
#pragma once

#include <memory>
#include <mutex>

#include "KeloScreenEncode/KeloScreenEncode.h"
#include "sender/rtp_publisher.h"

namespace kelo_host {

class PublishSink : public IScreenDataTran {
 public:
  // viewers: the hub of the TCP viewers; not owned, outlives this.
  PublishSink(IScreenDataTran* viewers, std::unique_ptr<RtpPublisher> publisher);

  // The encoder's threads. Frame packets (kinds 1 and 4) are published without their 17-byte
  // header; format packets only reach the viewers (the stream's own parameter sets carry
  // the size to RTP receivers).
  int SendScreenData(unsigned char* data, int length, int kind) override;

  RtpPublisher& publisher() { return *publisher_; }

 private:
  IScreenDataTran* viewers_;
  std::mutex mutex_;  // one frame at a time into the muxer
  std::unique_ptr<RtpPublisher> publisher_;
};

}  // namespace kelo_host
