// Records the received stream into an MP4 file through libavformat, as it arrives: the
// H.264 frames are stored as they were sent, never decoded or encoded again.
//
// Orientation: the pictures are coded bottom row first, so the track carries a display
// matrix with a vertical flip. FFmpeg's decoders and its ffmpeg command honour it; players
// that read only the rotation from the matrix (ffplay 5.1, VLC 3.0) show the picture upside
// down, and `ffplay -vf vflip FILE` shows it upright.
//
// The file is fragmented (a fragment per second and at every key frame), so that a viewer
// that is killed leaves a file that plays up to its last fragment. Time stamps are the
// sender's capture times; a recording that spans reconnections continues its time line by
// the viewer's clock across the gap.
//
// Threads: one thread at a time (the viewer's receiving thread).
//
// The Windows build has no recorder (libavformat is not built for Windows): its Open fails
// with the line that Missing gives.
#pragma once

#include <stdint.h>

#include <string>

struct AVFormatContext;
struct AVPacket;

namespace kelo_host {

class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Null when this build can record; otherwise the one line that --record answers with.
  static const char* Missing();

  // Creates the file (its name must end in .mp4). False with a one-line error.
  bool Open(const std::string& path, std::string* error);
  bool active() const { return context_ != nullptr && !ended_; }

  // A format packet (type byte 1, then the 12-byte picture format). The recording starts
  // at the first key frame after one; another picture size ends it.
  void OnFormat(const uint8_t* packet, size_t length);
  // A frame packet: the 17-byte header, then the H.264 frame. session counts the
  // connections; a new one continues the time line and waits for its first key frame.
  void OnFrame(const uint8_t* packet,
               size_t length,
               bool key_frame,
               uint64_t stamp_us,
               int session);
  // Writes the rest of the file. False with a one-line error; safe to call twice.
  bool Close(std::string* error);

  int64_t frames() const { return frames_; }
  int64_t duration_us() const { return last_pts_us_ - first_pts_us_; }
  // Why the recording ended early, or empty.
  const std::string& ended_why() const { return ended_why_; }

 private:
  bool Start(const uint8_t* frame, size_t length);
  void End(const std::string& why);

  std::string path_;
  AVFormatContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool started_ = false;
  bool ended_ = false;
  std::string ended_why_;
  int width_ = 0, height_ = 0;  // of the format in use
  int recorded_width_ = 0, recorded_height_ = 0;
  int session_ = -1;
  bool waiting_for_key_frame_ = true;
  int64_t session_offset_us_ = 0;  // added to the sender's stamps of this session
  int64_t first_pts_us_ = 0, last_pts_us_ = 0;
  uint64_t last_local_us_ = 0;  // the viewer's clock at the last frame written
  int64_t frames_ = 0;
};

}  // namespace kelo_host
