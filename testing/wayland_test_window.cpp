/*
 * Runs a small Wayland client that binds the globals it needs, opens one toplevel and shows
 * pictures computed by a callback. The listeners only answer the compositor or store sizes and
 * flags in Impl, and DispatchUntil handles events until a condition on those fields holds. Events
 * are handled only inside the constructor, Show and WaitForSizeOtherThan, so a new size or a ping
 * waits until one of them runs.
 */
#include "testing/wayland_test_window.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace kse::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 5000;
// Side of the picture shown while the compositor has given no size; the constructor then waits for
// a size that differs from it.
constexpr int kFirstSide = 16;

}  // namespace

// A pointer stays null until its object exists, which lets the destructor clean up after a
// constructor that returned early.
struct WaylandTestWindow::Impl {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  int width = 0;  // of the last configure
  int height = 0;
  int pending_width = 0;  // of the toplevel configure not yet acknowledged
  int pending_height = 0;
  bool configured = false;
  bool frame_done = false;
  // Set when dispatching or flushing fails and never cleared, so ok() stays false from then on.
  bool lost = false;

  static void OnGlobal(void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t) {
    auto* self = static_cast<Impl*>(data);
    // Version 4 is the lowest that offers wl_surface_damage_buffer, which Show calls.
    if (strcmp(iface, wl_compositor_interface.name) == 0)
      self->compositor =
          static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
    else if (strcmp(iface, wl_shm_interface.name) == 0)
      self->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
    else if (strcmp(iface, xdg_wm_base_interface.name) == 0)
      self->wm = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
  }
  static void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
  static void OnPing(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
  // The toplevel's configure comes before the surface configure that completes it, so the pending
  // size belongs to this serial. A size of 0 x 0 leaves the choice to the client: the last size
  // stays, but configured still becomes true.
  static void OnSurfaceConfigure(void* data, xdg_surface* s, uint32_t serial) {
    auto* self = static_cast<Impl*>(data);
    xdg_surface_ack_configure(s, serial);
    if (self->pending_width > 0 && self->pending_height > 0) {
      self->width = self->pending_width;
      self->height = self->pending_height;
    }
    self->configured = true;
  }
  static void OnToplevelConfigure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
    auto* self = static_cast<Impl*>(data);
    self->pending_width = w;
    self->pending_height = h;
  }
  static void OnClose(void*, xdg_toplevel*) {}
  // The listener has slots for this event and the next, but both belong to later protocol versions
  // than the version 1 bound for xdg_wm_base.
  static void OnBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
  static void OnCapabilities(void*, xdg_toplevel*, wl_array*) {}
  static void OnFrameDone(void* data, wl_callback* cb, uint32_t) {
    static_cast<Impl*>(data)->frame_done = true;
    // A frame callback fires once, after which its proxy is the client's to destroy.
    wl_callback_destroy(cb);
  }

  // Reads and handles events for at most ms milliseconds, or until done() holds.
  bool DispatchUntil(const std::function<bool()>& done, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (lost)
        return false;
      // Events already in the queue would not wake poll, so they are handled first. The flush
      // sends the requests the compositor must see before it can answer.
      if (wl_display_dispatch_pending(display) < 0 || wl_display_flush(display) < 0) {
        lost = true;
        return false;
      }
      // The events just handled may have met the condition; going on to poll could then wait out
      // the whole time for nothing.
      if (done())
        return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return false;
      pollfd p{wl_display_get_fd(display), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) > 0 && wl_display_dispatch(display) < 0) {
        lost = true;
        return false;
      }
    }
    return true;
  }
};

WaylandTestWindow::WaylandTestWindow() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.display = wl_display_connect(nullptr);
  if (!s.display)
    return;
  s.registry = wl_display_get_registry(s.display);
  static const wl_registry_listener registry_listener = {&Impl::OnGlobal, &Impl::OnGlobalRemove};
  wl_registry_add_listener(s.registry, &registry_listener, &s);
  // The roundtrip returns after the registry has announced the globals, so a pointer that is still
  // null means the compositor does not offer that interface.
  if (wl_display_roundtrip(s.display) < 0 || !s.compositor || !s.shm || !s.wm)
    return;
  static const xdg_wm_base_listener wm_listener = {&Impl::OnPing};
  xdg_wm_base_add_listener(s.wm, &wm_listener, &s);
  s.surface = wl_compositor_create_surface(s.compositor);
  s.xsurface = xdg_wm_base_get_xdg_surface(s.wm, s.surface);
  static const xdg_surface_listener surface_listener = {&Impl::OnSurfaceConfigure};
  xdg_surface_add_listener(s.xsurface, &surface_listener, &s);
  s.toplevel = xdg_surface_get_toplevel(s.xsurface);
  static const xdg_toplevel_listener toplevel_listener = {
      &Impl::OnToplevelConfigure, &Impl::OnClose, &Impl::OnBounds, &Impl::OnCapabilities};
  xdg_toplevel_add_listener(s.toplevel, &toplevel_listener, &s);
  xdg_toplevel_set_title(s.toplevel, "kse-test");
  xdg_toplevel_set_fullscreen(s.toplevel, nullptr);
  // This commit has no buffer on purpose: xdg-shell sends the first configure in response to it,
  // and a buffer may be attached only after that configure is acknowledged.
  wl_surface_commit(s.surface);
  if (!s.DispatchUntil([&s] { return s.configured; }, kWaitMs)) return;
  // A compositor may leave the first size to the client and make the window full-screen
  // only once it shows something: a small picture first, then the size it gives.
  if (s.width <= 0) {
    // Show refuses to draw while the width is 0, so a size is set first. If the compositor sends
    // no other size within the wait, the window stays 16 x 16 and ok() still holds.
    s.width = s.height = kFirstSide;
    if (!Show([](int, int) { return 0u; })) return;
    s.DispatchUntil([&s] { return s.width != kFirstSide || s.height != kFirstSide; }, kWaitMs);
  }
}

// Objects go before those they were made from: xdg-shell treats it as an error to destroy an
// xdg_surface before its toplevel. The connection goes last because the other proxies depend on
// it.
WaylandTestWindow::~WaylandTestWindow() {
  Impl& s = *impl_;
  if (s.toplevel)
    xdg_toplevel_destroy(s.toplevel);
  if (s.xsurface)
    xdg_surface_destroy(s.xsurface);
  if (s.surface)
    wl_surface_destroy(s.surface);
  if (s.wm)
    xdg_wm_base_destroy(s.wm);
  if (s.shm)
    wl_shm_destroy(s.shm);
  if (s.compositor)
    wl_compositor_destroy(s.compositor);
  if (s.registry)
    wl_registry_destroy(s.registry);
  if (s.display)
    wl_display_disconnect(s.display);
}

bool WaylandTestWindow::ok() const {
  return impl_->configured && impl_->width > 0 && !impl_->lost;
}
int WaylandTestWindow::width() const {
  return impl_->width;
}
int WaylandTestWindow::height() const {
  return impl_->height;
}

bool WaylandTestWindow::Show(const std::function<uint32_t(int x, int y)>& pixel) {
  Impl& s = *impl_;
  if (!ok())
    return false;
  const int w = s.width, h = s.height;
  // Four bytes for each pixel: 1920 x 1080 needs 8294400 bytes.
  const size_t size = static_cast<size_t>(w) * h * 4;
  // A buffer of its own for every picture: the compositor may read the last one until it
  // releases it, and a test shows only a few.
  int fd = memfd_create("kse-test-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) < 0) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return false;
  }
  auto* px = static_cast<uint32_t*>(map);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[static_cast<size_t>(y) * w + x] = pixel(x, y) & 0xFFFFFF;
  // The pixels live in the memfd, not in this mapping. libwayland duplicates the descriptor for
  // the request, and the buffer keeps the pool's memory alive, so mapping, descriptor and pool can
  // go before the compositor draws.
  munmap(map, size);
  wl_shm_pool* pool = wl_shm_create_pool(s.shm, fd, static_cast<int32_t>(size));
  close(fd);
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  wl_surface_attach(s.surface, buffer, 0, 0);
  wl_surface_damage_buffer(s.surface, 0, 0, w, h);
  // Without this reset the previous picture's callback would end the wait at once. The new
  // callback is requested before the commit because it is part of the state the commit applies.
  s.frame_done = false;
  wl_callback* cb = wl_surface_frame(s.surface);
  static const wl_callback_listener frame_listener = {&Impl::OnFrameDone};
  wl_callback_add_listener(cb, &frame_listener, &s);
  wl_surface_commit(s.surface);
  // The frame callback comes once the compositor drew the picture; the buffer goes with
  // the next one (destroying it while shown is allowed: the compositor keeps its copy).
  const bool shown = s.DispatchUntil([&s] { return s.frame_done; }, kWaitMs);
  wl_buffer_destroy(buffer);
  return shown;
}

bool WaylandTestWindow::WaitForSizeOtherThan(int width, int height, int timeout_ms) {
  Impl& s = *impl_;
  // When the size already differs this returns true at once, without reading any events.
  return s.DispatchUntil([&] { return s.width != width || s.height != height; }, timeout_ms);
}

}  // namespace kse::testing
