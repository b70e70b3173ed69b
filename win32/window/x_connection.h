// The layer's own connection to the X server. Only files of win32/window include this header.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <mutex>

#include "shared/x11/window_owner.h"
#include "shared/x11/x_connection.h"

namespace kse::win32 {

// Facts about the open connection, fixed while it lasts.
struct XConnectionInfo {
  Display* display = nullptr;
  uint64_t generation = 0;  // changes with every new connection
  Window root = 0;
  int screen = 0;  // the default screen; windows may live on any screen of the display
  bool has_shm = false;
  int shm_completion_event = 0;
  Atom net_wm_pid = 0;
  Atom message = 0;  // KSE_WIN32_MESSAGE_ATOM
  int image_byte_order = LSBFirst;
  // Bits per pixel of the server's images of each depth; 0 for depths it has no format for.
  int bits_per_pixel[33] = {};
  // Which process a window belongs to (null when it could not be made); only under a lease.
  kse::x11::WindowOwner* owner = nullptr;
};

// Exclusive use of the connection for the lifetime of the lease: every Xlib call of the layer
// runs under one. Opens the connection (XInitThreads first, DISPLAY) when none is open or the
// open one was lost; info().display is null when no display can be opened.
class XLease {
 public:
  XLease();
  ~XLease() = default;
  XLease(const XLease&) = delete;
  XLease& operator=(const XLease&) = delete;

  explicit operator bool() const { return info_ != nullptr && info_->display != nullptr; }
  Display* display() const { return info_->display; }
  const XConnectionInfo& info() const { return *info_; }

  // Protocol errors of this connection are caught, never fatal. ClearError, then the calls,
  // then Sync (which waits for the server) and the error code, 0 when none came.
  void ClearError();
  int SyncAndTakeError();
  int TakeError();
  // The connection broke during this lease (the server went away, or the layer gave up on
  // it), or there is none; later leases reconnect.
  bool lost() const;

 private:
  std::unique_lock<std::mutex> lock_;
  const XConnectionInfo* info_ = nullptr;
  kse::x11::XConnection* connection_ = nullptr;  // not owned; null without a display
};

// Generation of the connection that is open now, 0 when none (no lock taken).
uint64_t CurrentXGeneration();

}  // namespace kse::win32
