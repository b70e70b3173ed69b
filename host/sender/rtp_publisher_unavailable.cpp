// The Windows build has no RTP publisher: libavformat and libsrtp are not built for Windows.
#include "sender/rtp_publisher.h"

namespace kelo_host {

const char* RtpPublisher::Missing() {
  return "--publish is not available in the Windows build: it has no RTP muxer (libavformat "
         "is not built for Windows)";
}

// The path and the key are left unnamed because neither is used: *key keeps what the caller had in
// it. error is written without a check, so it must not be null.
bool RtpPublisher::LoadKey(const std::string&, std::string*, std::string* error) {
  *error = Missing();
  return false;
}

std::unique_ptr<RtpPublisher> RtpPublisher::Open(const std::string&,
                                                 int,
                                                 int,
                                                 int,
                                                 const std::string&,
                                                 std::string* error) {
  *error = Missing();
  return nullptr;
}

// Defined although Open creates no object here: a caller's unique_ptr refers to the destructor,
// and the program would not link without it.
RtpPublisher::~RtpPublisher() = default;

bool RtpPublisher::Send(const uint8_t*, size_t, bool, int64_t) {
  return false;
}

bool RtpPublisher::TakeKeyFrameRequest() {
  return false;
}

}  // namespace kelo_host
