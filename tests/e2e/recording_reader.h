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

// How the file is laid out for a player that seeks: its frames in file order, and where each
// fragment's media data begins.
struct RecordedPacket {
  int64_t pts_ms = 0;
  int64_t pos = 0;   // offset of its bytes in the file
  bool idr = false;  // holds an IDR slice, read from its NAL units (not the container's flag)
};
struct RecordingLayout {
  bool ok = false;
  std::vector<RecordedPacket> packets;
  // The offset of each fragment's media data ('mdat' after a 'moof'), in file order.
  std::vector<int64_t> fragments;
};
RecordingLayout ReadRecordingLayout(const std::string& path);
// The packet of the layout that begins fragment i (the lowest offset inside its media data),
// or null when the fragment holds none.
const RecordedPacket* FirstPacketOfFragment(const RecordingLayout& layout, size_t i);
// What keeps a player from seeking in the layout, or empty: a key frame must start the file
// and recur after interval_ms of time (no frame lies more than interval_ms after the key
// frame it needs, and key frames are at least that far apart; a millisecond of leeway for
// rounding), and every fragment must start with one, one fragment per key frame.
std::string SeekProblems(const RecordingLayout& layout, int64_t interval_ms);

}  // namespace kse::testing
