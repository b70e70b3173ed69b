// Helpers of the end-to-end tests: pictures of X windows, free ports, waiting, processes'
// memory and CPU, and a raw peer that speaks the demo programs' framing by hand.
#pragma once

#include <X11/Xlib.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "recording_reader.h"

namespace kse::testing {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgrx;  // top row first
};

Picture Grab(Display* display, Window window);
Window FindWindowNamed(Display* display, const char* name);
// Luma PSNR of b against a scaled to b's size with a box filter.
double ScaledPsnr(const Picture& a, const Picture& b);
// Luma (BT.601, studio range, as libyuv computes it) of a picture, top row first.
std::vector<uint8_t> Luma(const Picture& picture);
// PSNR of two luma planes of w x h over the rows [y0, y1).
double LumaPsnr(const uint8_t* a, const uint8_t* b, int w, int y0, int y1);

// A PNG file read back with libpng; false when it is not one.
bool ReadPng(const std::string& path, Picture* picture);
// Bytes of a file, -1 when it is missing.
int64_t FileSize(const std::string& path);
// What a file holds; empty when it is missing.
std::string ReadFile(const std::string& path);

// A loopback TCP port that nobody holds now and that the system does not hand out to
// outgoing connections; 0 when none was found.
int FreePort();
bool WaitFor(const std::function<bool()>& condition, int timeout_ms);

// Whether a process has a handler of its own for the signal (SigCgt of its status).
bool CatchesSignal(pid_t pid, int signal_number);
// Resident memory of a process in bytes; its CPU time (user and system) in seconds.
int64_t ResidentBytes(pid_t pid);
double CpuSecondsOf(pid_t pid);
// Open files of a process.
int OpenFiles(pid_t pid);

// One message of the demo programs' framing, written by hand: u32 length of what follows,
// kind, u64 stamp, payload.
std::vector<uint8_t> Frame(uint8_t kind, const std::vector<uint8_t>& payload);
// A viewer's hello and key-frame request as bytes.
std::vector<uint8_t> HelloBytes();
std::vector<uint8_t> KeyFrameRequestBytes();

// A plain TCP peer of a sender on loopback, reading the framing by hand; from the source
// address source when one is given (127.0.0.x stand for other hosts).
class RawPeer {
 public:
  explicit RawPeer(int port, const char* source = nullptr);
  ~RawPeer();
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::vector<uint8_t>& bytes);
  // Reads whole messages for up to timeout_ms, handing each (kind, payload) to on_message
  // until it returns false. False when the stream ended (then closed() is true).
  bool Read(int timeout_ms,
            const std::function<bool(uint8_t, const std::vector<uint8_t>&)>& on_message);
  // Reads until a message of the kind arrives; false at the time-out or the end.
  bool WaitForKind(uint8_t kind, int timeout_ms);
  bool closed() const { return closed_; }
  int fd() const { return fd_; }
  // Whether the sender has ended the stream, without waiting; what came is kept in raw().
  bool Ended();
  // Everything read so far, unparsed bytes included.
  const std::vector<uint8_t>& raw() const { return raw_; }
  void Close();

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::vector<uint8_t> raw_;
  size_t parsed_ = 0;
};

}  // namespace kse::testing
