/*
 * Learns the sizes of the compositor's outputs and notices when the connection dies, over a
 * Wayland connection of its own. Connect binds the outputs through OnGlobal, and OnMode fills in
 * their sizes while the round trips run the callbacks. After that Dispatch takes in events without
 * blocking; the first error sets lost_, which stays set, so later calls report the loss at once.
 */
#include "wayland/wayland_display.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

namespace kse::capture2020::wayland {
namespace {

// Only the mode matters here; the other output events are taken and dropped.
void IgnoreGeometry(void*, wl_output*, int, int, int, int, int, const char*, const char*, int) {}
void IgnoreDone(void*, wl_output*) {}
void IgnoreScale(void*, wl_output*, int) {}
void IgnoreText(void*, wl_output*, const char*) {}

}  // namespace

void WaylandDisplay::OnMode(void* data,
                            wl_output* output,
                            unsigned flags,
                            int width,
                            int height,
                            int) {
  if (!(flags & WL_OUTPUT_MODE_CURRENT))
    return;
  auto* self = static_cast<WaylandDisplay*>(data);
  // Found by its proxy, not by a pointer to the entry, since outputs_ may move its entries as it
  // grows.
  for (Output& o : self->outputs_) {
    if (o.output == output) {
      o.width = width;
      o.height = height;
    }
  }
}

void WaylandDisplay::OnGlobal(void* data,
                              wl_registry* registry,
                              unsigned name,
                              const char* interface,
                              unsigned version) {
  if (strcmp(interface, wl_output_interface.name) != 0)
    return;
  auto* self = static_cast<WaylandDisplay*>(data);
  static const wl_output_listener listener = {
      IgnoreGeometry, &WaylandDisplay::OnMode, IgnoreDone, IgnoreScale, IgnoreText, IgnoreText};
  // Version 2 at most: an offer of 4 is bound as 2, an offer of 1 stays 1. The name and
  // description events, which come with version 4, are thus not sent.
  auto* output = static_cast<wl_output*>(
      wl_registry_bind(registry, name, &wl_output_interface, version < 2 ? version : 2));
  if (!output)
    return;
  // The size stays 0 by 0 until a mode arrives, and FirstOutputSize skips such an entry.
  self->outputs_.push_back(Output{output, 0, 0});
  wl_output_add_listener(output, &listener, self);
}

void WaylandDisplay::OnGlobalRemove(void*, wl_registry*, unsigned) {}

WaylandDisplay::~WaylandDisplay() {
  // Outputs and registry belong to the connection, so they go before it is disconnected.
  for (Output& o : outputs_) {
    if (wl_output_get_version(o.output) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
      wl_output_release(o.output);
    else
      wl_output_destroy(o.output);
  }
  if (registry_)
    wl_registry_destroy(registry_);
  if (display_)
    wl_display_disconnect(display_);
}

bool WaylandDisplay::Connect() {
  if (display_)
    return !lost_;
  display_ = wl_display_connect(nullptr);
  if (!display_)
    return false;
  registry_ = wl_display_get_registry(display_);
  static const wl_registry_listener listener = {&WaylandDisplay::OnGlobal,
                                                &WaylandDisplay::OnGlobalRemove};
  if (!registry_ || wl_registry_add_listener(registry_, &listener, this) < 0)
    return false;
  // The first round trip announces the outputs, the second their modes.
  return wl_display_roundtrip(display_) >= 0 && wl_display_roundtrip(display_) >= 0;
}

bool WaylandDisplay::FirstOutputSize(int* width, int* height) const {
  for (const Output& o : outputs_) {
    if (o.width > 0 && o.height > 0) {
      *width = o.width;
      *height = o.height;
      return true;
    }
  }
  return false;
}

int WaylandDisplay::fd() const {
  return display_ ? wl_display_get_fd(display_) : -1;
}

bool WaylandDisplay::Dispatch() {
  if (!display_ || lost_)
    return false;
  // A read can be prepared only while the queue is empty, so queued events are handled first. Once
  // prepared, each way out below must read or cancel.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0)
      return !(lost_ = true);
  }
  // EAGAIN means the socket is full for now: the unsent requests stay buffered and the connection
  // is not lost.
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display_);
    return !(lost_ = true);
  }
  pollfd p{wl_display_get_fd(display_), POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    if (p.revents & (POLLHUP | POLLERR)) {
      wl_display_cancel_read(display_);
      return !(lost_ = true);
    }
    if (wl_display_read_events(display_) < 0)
      return !(lost_ = true);
  } else {
    wl_display_cancel_read(display_);
  }
  if (wl_display_dispatch_pending(display_) < 0)
    return !(lost_ = true);
  return true;
}

}  // namespace kse::capture2020::wayland
