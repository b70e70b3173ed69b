// Records the received stream into an MP4 file through libavformat, as it arrives.
//
// Orientation: the stream's pictures are coded bottom row first. A player that reads only
// the rotation of a track's display matrix (ffplay 5.1, VLC 3.0) would show a flipped track
// upside down, so the recording is coded again, upright, with the library's own codec: a
// thread of its own decodes each frame (KeloCodec, held to the announced picture size),
// turns the picture and codes it at constant QP 22 (Main profile; unchanged macroblocks cost
// next to nothing, as in the stream). The receiving thread only copies each packet into a
// ring of slots whose memory is kept. A recording thread half a ring behind leaves pictures
// out of the recording (a lower frame rate for a moment); one a whole ring behind leaves
// packets out, and the recording goes on at the stream's next key frame.
//
// A key frame comes at the first frame 2 s of the sender's capture time after the last one
// (a player seeks by decoding at most that much), and the file is fragmented at every key
// frame, so that a viewer that is killed leaves a file that plays up to its last fragment
// (about 2 s before its end). Time stamps are the sender's capture times; a recording that
// spans reconnections continues its time line by the viewer's clock across the gap.
//
// The file is created by the recorder itself (user_files.h: new, mode 0600, never through a
// symbolic link) and handed to libavformat as a descriptor.
//
// Threads: Open, Close and the getters on one thread (frames() on any); OnFormat and OnFrame on one
// thread at a time (the viewer's receiving thread); the coding on the recording thread.
//
// The Windows build has no recorder (libavformat is not built for Windows): its Open fails
// with the line that Missing gives.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/user_files.h"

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

  // Creates the file (its name must end in .mp4); existing says what an existing name gets.
  // False with a one-line error.
  bool Open(const std::string& path, ExistingFile existing, std::string* error);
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
  // Codes what is still queued and writes the rest of the file. False with a one-line
  // error; safe to call twice.
  bool Close(std::string* error);

  // Frames written so far; may be read on any thread while the recording runs.
  int64_t frames() const { return frames_; }
  int64_t duration_us() const { return last_pts_us_ - first_pts_us_; }
  // CPU time of the recording thread so far.
  double cpu_seconds() const { return cpu_ns_.load() / 1e9; }
  // Why the recording ended early, or empty.
  const std::string& ended_why() const { return ended_why_; }

 private:
  // A received packet on its way to the recording thread.
  struct Item {
    bool format = false;
    std::vector<uint8_t> bytes;  // its capacity is kept from packet to packet
    bool key_frame = false;
    uint64_t stamp_us = 0;
    uint64_t received_us = 0;  // the viewer's clock
    int session = 0;
    bool after_gap = false;  // packets before this one were left out
  };

  void Enqueue(bool format,
               const uint8_t* data,
               size_t length,
               bool key_frame,
               uint64_t stamp_us,
               int session);
  void Run();  // the recording thread
  void HandleFormat(const Item& item);
  void HandleFrame(const Item& item);
  // Sets up the decoder for the announced size; false when the codec refuses it.
  bool SetUpDecoder();
  // Codes the decoded picture upright and writes it; the first frame writes the header.
  // False when nothing was written.
  bool Record(int64_t ticks, int64_t duration);
  bool WriteHeader(const uint8_t* key_frame, size_t length);
  void Turn();  // picture_ into upright_
  void End(const std::string& why);
  void FreeCoding();

  std::string path_;
  int fd_ = -1;  // the file; its AVIOContext (context_->pb) writes to it
  AVFormatContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  uint32_t decoder_ = 0;  // KeloCodec handles
  uint32_t encoder_ = 0;
  int decoder_width_ = 0, decoder_height_ = 0;
  std::vector<uint8_t> picture_;  // decoded, bottom row first
  std::vector<uint8_t> upright_;
  std::vector<uint8_t> coded_;  // room for the largest frame the encoder writes

  // The recording thread's; read by the getters after Close.
  bool started_ = false;
  std::atomic<bool> ended_{false};
  std::string ended_why_;
  int width_ = 0, height_ = 0;  // of the format in use
  int recorded_width_ = 0, recorded_height_ = 0;
  int session_ = -1;
  bool waiting_for_key_frame_ = true;
  int64_t session_offset_us_ = 0;  // added to the sender's stamps of this session
  int64_t first_pts_us_ = 0, last_pts_us_ = 0;
  int64_t last_key_ticks_ = 0;  // the track's time of the last key frame written
  uint64_t last_local_us_ = 0;  // the viewer's clock at the last frame written
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> cpu_ns_{0};

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_: the ring; the slot at head_ is the recording thread's while count_ > 0.
  std::vector<Item> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool gap_ = false;
  bool closing_ = false;
};

}  // namespace kelo_host
