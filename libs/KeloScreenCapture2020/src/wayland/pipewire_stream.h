// The consuming end of a screen-cast PipeWire stream: shared-memory buffers of 32-bit RGB in
// any of the four byte orders, each handed to a sink with the area that changed.
//
// Threads: the owner's thread only. The stream runs on a loop of its own, which the owner
// polls (fd) and iterates (Iterate); every sink call comes from Iterate.
#pragma once

#include <cstdint>
#include <memory>

namespace kse::capture2020::wayland {

// Byte order of the stream's pixels in memory (the fourth byte is padding or alpha, and
// never used).
enum class PixelOrder { kBGRX, kRGBX, kXRGB, kXBGR };

struct Region {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class FrameSink {
 public:
  // The stream's pictures have this size and order from now on.
  virtual void OnStreamFormat(int width, int height, PixelOrder order) = 0;
  // One picture, top row first, stride bytes per row, valid during the call. damage lists
  // the parts that changed since the stream's previous picture (within the picture); null
  // with count 0 when the stream does not say.
  virtual void OnStreamFrame(const uint8_t* pixels,
                             int stride,
                             const Region* damage,
                             int damage_count) = 0;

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
