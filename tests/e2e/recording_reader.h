// Recordings of kelo-view read back with FFmpeg, as a player that ignores display matrices
// reads them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace kse::testing {

struct DecodedFrame {
  int64_t pts_ms = 0;
  std::vector<uint8_t> luma;  // the rows in the order the file stores them
};
struct Recording {
  bool ok = false;
  bool has_matrix = false;  // the track carries a display matrix (not applied here)
  int width = 0, height = 0;
  std::vector<DecodedFrame> frames;
};
// Decodes every frame of the file; ok is false when nothing decoded.
Recording DecodeRecording(const std::string& path);

}  // namespace kse::testing
