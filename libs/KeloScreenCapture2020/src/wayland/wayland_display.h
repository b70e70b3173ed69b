// The capture object's own connection to the Wayland compositor: the sizes of its outputs
// before a cast tells the real one, and the sign that the compositor went away.
//
// Threads: the capture thread only.
#pragma once

#include <vector>

struct wl_display;
struct wl_registry;
struct wl_output;

namespace kse::capture2020::wayland {

class WaylandDisplay {
 public:
  WaylandDisplay() = default;
  ~WaylandDisplay();
  WaylandDisplay(const WaylandDisplay&) = delete;
  WaylandDisplay& operator=(const WaylandDisplay&) = delete;

  // Connects to the compositor named by WAYLAND_DISPLAY and learns its outputs. False when
  // there is none.
  bool Connect();
  // The current mode of the first output that announced one, in pixels; false when none did.
  bool FirstOutputSize(int* width, int* height) const;
  // The connection's descriptor, for a poll; -1 when not connected.
  int fd() const;
  // Reads and handles what the compositor sent, without waiting. False once the connection
  // is gone (the compositor ended).
  bool Dispatch();

 private:
  struct Output {
    wl_output* output = nullptr;
    int width = 0;
    int height = 0;
  };
  static void OnGlobal(void* data,
                       wl_registry* registry,
                       unsigned name,
                       const char* interface,
                       unsigned version);
  static void OnGlobalRemove(void* data, wl_registry* registry, unsigned name);
  static void OnMode(void* data,
                     wl_output* output,
                     unsigned flags,
                     int width,
                     int height,
                     int refresh);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  std::vector<Output> outputs_;
  bool lost_ = false;
};

}  // namespace kse::capture2020::wayland
