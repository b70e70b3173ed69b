// The capture object on a Wayland desktop: the compositor's screen-cast portal asks the user
// for a monitor (or a desktop without a dialog picks one), PipeWire carries its pictures.
//
// A session of its own thread does the portal's hand-shake and receives the stream. The
// stream holds its newest buffer, so that CaptureFrame can deliver a picture whenever it is
// asked for one, also on a still screen, where the compositor sends nothing; pictures are
// converted only when one is delivered, not as the compositor sends them.
//
// The session starts at the first CaptureFrame, so that the share the encoder set up by then
// decides: a window share (any SetShareWindow other than 0) is not something the portal can
// do without asking the user for a window, and CaptureFrame answers it with -1 at once,
// never with the whole desktop.
//
// Threads: the backend's answers on the capture thread (under the core's capture mutex); the
// setters from any thread (the controls' mutex); the session thread writes the picture
// (picture_mutex_) and wakes CaptureFrame through wake_fd_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KeloScreenCapture2020.h"
#include "capture_core.h"
#include "wayland/pipewire_stream.h"

namespace kse::capture2020::wayland {

class PortalScreenCast;
class WaylandDisplay;

class WaylandCapture final : public CaptureCore, private FrameSink {
 public:
  WaylandCapture();
  ~WaylandCapture();

  void SetShareSelf(int bShareSelf) override;
  bool IsPointShared(int x, int y) override;

 private:
  // The core's backend.
  bool OpenLocked(int nParam) override;
  void CloseLocked() override;
  bool LostLocked() override;
  Screen CheckScreenLocked(const Settings& s) override;
  Change WhatChangedLocked(const Settings& s, bool force, Clock::time_point now) override;
  Clock::time_point NextReadLocked(const Settings& s, bool force, Clock::time_point now) override;
  Read ReadLocked(const Settings& s,
                  bool need_picture,
                  unsigned char* buffer,
                  Clock::time_point now,
                  Clock::time_point deadline) override;
  void WaitLocked(const Settings& s, Clock::time_point until) override;
  void Wake() override;

  void StartSessionLocked(bool embed_cursor);
  void StopSessionLocked();
  void RunSession(bool embed_cursor);
  // Converts the newest picture of the stream; false without one.
  bool ConvertPictureLocked(const Settings& s, unsigned char* buffer);

  // FrameSink, on the session thread.
  void OnStreamFormat(int width, int height, PixelOrder order) override;
  void OnStreamFrame(const uint8_t* pixels, int stride) override;
  void OnStreamEnd() override;

  // Guarded by the core's capture mutex.
  bool failed_ = false;  // -1 from now on: refused share, lost compositor or session
  std::unique_ptr<WaylandDisplay> display_;
  std::unique_ptr<PortalScreenCast> portal_;  // the session thread's while it runs
  std::thread session_;
  int abort_fd_ = -1;  // readable: the session thread ends
  uint64_t delivered_sequence_ = 0;
  // The stream as the last look at the screen found it.
  bool seen_complete_ = false;  // a picture was held
  uint64_t seen_sequence_ = 0;
  Clock::time_point last_delivery_{};

  // eventfd that ends a wait of CaptureFrame early; replaced only under the core's capture
  // mutex.
  std::atomic<int> wake_fd_{-1};
  std::atomic<bool> session_ended_{false};  // the session thread gave up or lost its stream

  std::mutex picture_mutex_;
  // Guarded by picture_mutex_: the newest picture of the stream, in its held buffer.
  const uint8_t* picture_ = nullptr;  // null while no buffer is held
  int picture_stride_ = 0;
  int picture_width_ = 0;
  int picture_height_ = 0;
  PixelOrder order_ = PixelOrder::kBGRX;
  uint64_t picture_sequence_ = 0;  // pictures received
  // Pixels of another byte order, turned into B, G, R, X when a picture is delivered;
  // resized only when the stream's size changes.
  std::vector<uint8_t> reordered_;
};

}  // namespace kse::capture2020::wayland
