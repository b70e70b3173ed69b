// The Windows build has no recorder: libavformat is not built for Windows.
#include "viewer/recorder.h"

namespace kelo_host {

const char* Recorder::Missing() {
  return "--record is not available in the Windows build: it has no MP4 writer (libavformat is "
         "not built for Windows)";
}

Recorder::~Recorder() = default;

bool Recorder::Open(const std::string&, ExistingFile, std::string* error) {
  *error = Missing();
  return false;
}

void Recorder::OnFormat(const uint8_t*, size_t) {}

void Recorder::OnFrame(const uint8_t*, size_t, bool, uint64_t, int) {}

bool Recorder::Close(std::string*) {
  return true;
}

}  // namespace kelo_host
