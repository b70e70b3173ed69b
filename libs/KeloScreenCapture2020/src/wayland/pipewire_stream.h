// The consuming end of a screen-cast PipeWire stream: shared-memory buffers of 32-bit RGB in
// any of the four byte orders. The newest buffer is held, not copied: the sink reads the
// picture from it whenever it wants one, and the buffer goes back to the producer only when
// a newer one has replaced it, so a still screen keeps its picture.
//
// Threads: the owner's thread only. The stream runs on a loop of its own, which the owner
// polls (fd) and iterates (Iterate); every sink call comes from Iterate or the destructor.
#pragma once

#include <cstdint>
#include <memory>

namespace kse::capture2020::wayland {

// Byte order of the stream's pixels in memory (the fourth byte is padding or alpha, and
// never used).
enum class PixelOrder { kBGRX, kRGBX, kXRGB, kXBGR };

class FrameSink {
 public:
  // The stream's pictures have this size and order from now on; the held picture is gone.
  virtual void OnStreamFormat(int width, int height, PixelOrder order) = 0;
  // The newest picture, top row first, stride bytes per row. Its memory stays valid until
  // the next OnStreamFrame, OnStreamFormat or OnStreamEnd; once one of those has returned,
  // the memory may go back to the producer, so the sink stops reading it in that call.
  virtual void OnStreamFrame(const uint8_t* pixels, int stride) = 0;
  // The held picture's memory goes away (the stream ends or its buffers are replaced).
  virtual void OnStreamEnd() = 0;

 protected:
  ~FrameSink() = default;
};

class PipeWireStream {
 public:
  // The sink is not owned and outlives the stream.
  explicit PipeWireStream(FrameSink* sink);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Connects through the remote's descriptor (taken over, also on failure) to the node.
  bool Connect(int remote_fd, uint32_t node_id);
  // The loop's descriptor: readable when Iterate has work.
  int fd() const;
  // Runs what is due without waiting. False once the stream or the remote failed or ended.
  bool Iterate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kse::capture2020::wayland
