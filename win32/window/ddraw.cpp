// DirectDraw 7 of the layer: the primary surface draws through a clipper into a window; I420
// surfaces are memory of the layer that Blt converts and scales into that window.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xvlib.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "bilinear_scaler.h"
#include "win32/ddraw.h"
#include "win32/testing_window.h"
#include "window_state.h"
#include "x_connection.h"

// DirectDrawCreateEx compares the requested interface with this value and accepts no other.
extern "C" const IID IID_IDirectDraw7 = {
    0x15e65ec0, 0x3b9c, 0x11d2, {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};

namespace kse::win32 {
namespace {

constexpr int kMaxSurfaceSide = 16384;
// Both limits lie below the 32767 a side that BilinearScaler::Prepare accepts, so a permitted
// picture or blit is never refused there for being too large.
constexpr int kMaxBltSide = 16384;
// Clearing only this much leaves the rest of the caller's structure as it was, whichever of the
// two accepted sizes it declared.
constexpr size_t kDescPrefix = 48;  // bytes of DDSURFACEDESC2 that Lock writes, up to lpSurface
constexpr DWORD kShortDescSize = 124;

// One pending result per step, 0 when none is pending. TakeFailure empties a slot as it reads it,
// so each stored failure hits one call.
std::atomic<HRESULT> g_fail[WIN32TEST_DD_STEP_COUNT];
// Stays in force until it is set again or reset, unlike the two flags below, which the next Lock
// or Blt consumes.
std::atomic<bool> g_drop_stretch{false};
std::atomic<bool> g_lose_at_lock{false};
std::atomic<bool> g_lose_at_blt{false};
// Written only after a blit has painted. A blit that fails, or that has nothing to show, leaves
// the previous value.
std::atomic<int> g_last_path{WIN32TEST_BLT_NONE};
std::atomic<int> g_failing_blts{0};
std::atomic<HRESULT> g_blt_failure{0};

// The failure of a blit that the test controls make fail, 0 for the others.
HRESULT TakeBltFailure() {
  int left = g_failing_blts.load();
  // A failed exchange reloads left, so two blits at once cannot take the same count and the
  // counter never drops below 0. With a count of 2, two blits fail and the third goes through.
  while (left > 0 && !g_failing_blts.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0 ? g_blt_failure.load() : 0;
}

// Reading and clearing in one step gives the failure to a single caller even when several threads
// reach the same step.
HRESULT TakeFailure(int step) { return g_fail[step].exchange(0); }

bool SameIid(const IID& a, const IID& b) { return memcmp(&a, &b, sizeof(IID)) == 0; }

bool DescSizeOk(const DDSURFACEDESC2* desc) {
  return desc != nullptr && (desc->dwSize == sizeof(DDSURFACEDESC2) ||
                             desc->dwSize == kShortDescSize);
}

// Reference counting shared by the three classes.
template <typename Interface>
class RefCounted : public Interface {
 public:
  // No interface is handed out, whatever is asked for: out is cleared and the count stays as it
  // is.
  HRESULT QueryInterface(REFIID, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  // The decrement's own result decides, so of several threads releasing at once exactly one sees 0
  // and destroys the object.
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) Destroy();
    return left;
  }

 protected:
  // Each class ends itself: a clipper only deletes itself, a surface first leaves its owner's
  // list, and the DirectDraw object first detaches its surfaces and gives up its port.
  virtual void Destroy() = 0;
  virtual ~RefCounted() = default;

 private:
  // Starts at 1, the reference of whoever created the object, so creation does not call AddRef.
  std::atomic<ULONG> references_{1};
};

class Clipper final : public RefCounted<IDirectDrawClipper> {
 public:
  HRESULT GetHWnd(HWND* out) override {
    if (out == nullptr) return DDERR_INVALIDPARAMS;
    *out = hwnd_;
    return DD_OK;
  }
  // Keeps the handle only and does not hold the window alive, which is why PaintInto looks the
  // window up again at every blit. Null is refused, so a window once set can be replaced but not
  // removed.
  HRESULT SetHWnd(DWORD flags, HWND hwnd) override {
    if (const HRESULT hr = TakeFailure(WIN32TEST_DD_SET_HWND)) return hr;
    if (flags != 0 || hwnd == nullptr || !IsWindow(hwnd)) return DDERR_INVALIDPARAMS;
    hwnd_ = hwnd;
    return DD_OK;
  }
  HWND hwnd() const { return hwnd_; }

 private:
  void Destroy() override { delete this; }
  HWND hwnd_ = nullptr;
};

class DirectDraw;

// XVideo state of one DirectDraw object on one connection: a grabbed I420 port.
struct XvPort {
  // The connection the port was grabbed on. When the lease reports another generation, the whole
  // struct is reset, because port ids and grabs belong to one connection.
  uint64_t generation = 0;
  Window root = 0;  // of the screen whose adaptors were searched: ports serve one screen
  // With port 0 this records that a search found nothing, so later blits go straight to the
  // conversion path instead of querying the server each time.
  bool searched = false;
  XvPortID port = 0;
  Display* display = nullptr;
};

class Surface final : public RefCounted<IDirectDrawSurface7> {
 public:
  Surface(DirectDraw* owner, bool primary) : owner_(owner), primary_(primary) {}

  // One zeroed block holds the Y, U and V planes in that order. For 640 x 480 the pitch is 640 +
  // 32 = 672, Y takes 322560 bytes, U starts there, V starts at 322560 + 80640 = 403200, and with
  // V's 80640 bytes and 64 to spare the block is 483904 bytes. On failure the surface has no
  // memory and must be released.
  bool AllocateI420(int width, int height) {
    width_ = width;
    height_ = height;
    // Wider than the picture and a multiple of 4, so that the chroma pitch stays even.
    pitch_ = ((width + 15) & ~15) + 32;
    const size_t y_size = static_cast<size_t>(pitch_) * height;
    u_offset_ = y_size;
    v_offset_ = y_size + y_size / 4;
    const size_t chroma_rows = static_cast<size_t>(height + 1) / 2;
    const size_t size = v_offset_ + chroma_rows * (pitch_ / 2) + 64;
    memory_ = static_cast<uint8_t*>(calloc(size, 1));
    return memory_ != nullptr;
  }

  HRESULT Blt(LPRECT dest, IDirectDrawSurface7* source, LPRECT source_rect, DWORD flags,
              LPDDBLTFX fx) override;
  HRESULT IsLost() override { return lost_ ? DDERR_SURFACELOST : DD_OK; }
  // Locks the whole surface only, one lock at a time. A lost surface is reported before a locked
  // one, and the descriptor is written only on success. It carries the start and the luma pitch
  // but no plane offsets, so whoever fills the memory has to place U and V where AllocateI420
  // does.
  HRESULT Lock(LPRECT rect, LPDDSURFACEDESC2 desc, DWORD flags, HANDLE) override {
    if (primary_) return DDERR_UNSUPPORTED;  // the screen is not memory here
    if (rect != nullptr || !DescSizeOk(desc) || (flags & ~(DDLOCK_WAIT | DDLOCK_WRITEONLY |
                                                           DDLOCK_READONLY)) != 0)
      return DDERR_INVALIDPARAMS;
    // The loss is lasting: later calls keep failing until Restore or RestoreAllSurfaces clears it.
    if (g_lose_at_lock.exchange(false)) lost_ = true;
    if (lost_) return DDERR_SURFACELOST;
    if (const HRESULT hr = TakeFailure(WIN32TEST_DD_LOCK)) return hr;
    if (locked_) return DDERR_SURFACEBUSY;
    // Saved because the memset below clears dwSize along with the other fields.
    const DWORD size = desc->dwSize;
    memset(desc, 0, kDescPrefix);
    desc->dwSize = size;
    desc->dwFlags = DDSD_HEIGHT | DDSD_WIDTH | DDSD_PITCH | DDSD_LPSURFACE;
    desc->dwWidth = static_cast<DWORD>(width_);
    desc->dwHeight = static_cast<DWORD>(height_);
    desc->lPitch = pitch_;
    desc->lpSurface = memory_;
    locked_ = true;
    return DD_OK;
  }
  // Only the mark goes away. The memory is never freed by a loss, so the old picture is still in
  // it.
  HRESULT Restore() override {
    lost_ = false;
    return DD_OK;
  }
  HRESULT SetClipper(LPDIRECTDRAWCLIPPER clipper) override {
    if (const HRESULT hr = TakeFailure(WIN32TEST_DD_SET_CLIPPER)) return hr;
    Clipper* c = nullptr;
    if (clipper != nullptr) {
      // Blt reads the window through Clipper itself, so an object of another class behind the
      // interface is refused.
      c = dynamic_cast<Clipper*>(clipper);
      if (c == nullptr) return DDERR_INVALIDOBJECT;
      // The new reference is taken before the old one is dropped. Setting the same clipper again
      // could otherwise destroy it in between. Null just removes the current clipper.
      c->AddRef();
    }
    if (clipper_ != nullptr) clipper_->Release();
    clipper_ = c;
    return DD_OK;
  }
  HRESULT Unlock(LPRECT) override {
    if (!locked_) return DDERR_NOTLOCKED;
    locked_ = false;
    return DD_OK;
  }

  // Called when the DirectDraw object goes first. Without an owner the surface skips XVideo, whose
  // port lived in that object, and blits by conversion.
  void Orphan() { owner_ = nullptr; }
  void set_lost(bool lost) { lost_ = lost; }
  bool primary() const { return primary_; }

 private:
  friend class DirectDraw;
  void Destroy() override;
  ~Surface() override;
  HRESULT PaintInto(Surface& source, const RECT& src, HWND hwnd, const RECT& screen_dest);
  void Convert(const RECT& src, int dw, int dh, const RECT& visible, uint8_t* out, int stride);
  bool PutXVideo(XLease& lease, WindowState& window, const RECT& src, const RECT& dest);

  // Not a counted reference: a surface does not keep its DirectDraw alive. Null after Orphan.
  DirectDraw* owner_;
  const bool primary_;
  bool lost_ = false;
  bool locked_ = false;
  Clipper* clipper_ = nullptr;  // one reference held
  int width_ = 0, height_ = 0, pitch_ = 0;
  size_t u_offset_ = 0, v_offset_ = 0;
  uint8_t* memory_ = nullptr;
  std::vector<uint8_t> scaled_;  // I420 at the destination size, reused from blit to blit
  // Luma and chroma have a scaler each because their sizes differ. A shared one would have to be
  // prepared anew twice in every blit.
  BilinearScaler luma_scaler_;   // set up again only when the blit's sizes change
  BilinearScaler chroma_scaler_;  // both chroma planes
  // XVideo image of this (source) surface.
  XvImage* xv_image_ = nullptr;
  // Describes a live segment only while xv_image_ is set. The image keeps a pointer to it, so it
  // has to be a member and not a local of PutXVideo.
  XShmSegmentInfo xv_shm_{};
  Display* xv_display_ = nullptr;
  XvPortID xv_image_port_ = 0;  // the port the image was laid out for
};

class DirectDraw final : public RefCounted<IDirectDraw7> {
 public:
  // The clipper is not recorded here, so it can outlive this object.
  HRESULT CreateClipper(DWORD flags, LPDIRECTDRAWCLIPPER* out, IUnknown* outer) override {
    if (out == nullptr) return DDERR_INVALIDPARAMS;
    *out = nullptr;
    if (const HRESULT hr = TakeFailure(WIN32TEST_DD_CLIPPER)) return hr;
    if (flags != 0) return DDERR_INVALIDPARAMS;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Clipper* clipper = new (std::nothrow) Clipper();
    if (clipper == nullptr) return DDERR_OUTOFMEMORY;
    *out = clipper;
    return DD_OK;
  }

  // Makes either the primary surface, which has no memory or size of its own, or an I420 surface
  // with zeroed memory. The caller gets the only reference.
  HRESULT CreateSurface(LPDDSURFACEDESC2 desc, LPDIRECTDRAWSURFACE7* out,
                        IUnknown* outer) override {
    if (out == nullptr || !DescSizeOk(desc)) return DDERR_INVALIDPARAMS;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (!(desc->dwFlags & DDSD_CAPS)) return DDERR_INVALIDPARAMS;
    const DWORD caps = desc->ddsCaps.dwCaps;
    if (caps & DDSCAPS_PRIMARYSURFACE) {
      if (const HRESULT hr = TakeFailure(WIN32TEST_DD_PRIMARY_SURFACE)) return hr;
      if (desc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT)) return DDERR_INVALIDPARAMS;
      // Add turns a null from the nothrow new into DDERR_OUTOFMEMORY, here and for the I420
      // surface below.
      return Add(new (std::nothrow) Surface(this, true), out);
    }
    if (!(caps & DDSCAPS_OFFSCREENPLAIN)) return DDERR_INVALIDPARAMS;
    const DWORD needed = DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
    if ((desc->dwFlags & needed) != needed) return DDERR_INVALIDPARAMS;
    const DDPIXELFORMAT& format = desc->ddpfPixelFormat;
    if (!(format.dwFlags & DDPF_FOURCC) || format.dwFourCC != FOURCC_I420)
      return DDERR_INVALIDPIXELFORMAT;
    if (const HRESULT hr = TakeFailure(WIN32TEST_DD_I420_SURFACE)) return hr;
    // The fields are unsigned, so this range check also makes the casts to int below exact.
    if (desc->dwWidth < 1 || desc->dwWidth > kMaxSurfaceSide || desc->dwHeight < 1 ||
        desc->dwHeight > kMaxSurfaceSide)
      return DDERR_INVALIDPARAMS;
    Surface* surface = new (std::nothrow) Surface(this, false);
    if (surface != nullptr && !surface->AllocateI420(static_cast<int>(desc->dwWidth),
                                                     static_cast<int>(desc->dwHeight))) {
      // The surface is not in the list yet, so Forget finds nothing to remove, and the destructor
      // copes with the null memory.
      surface->Release();
      return DDERR_OUTOFMEMORY;
    }
    return Add(surface, out);
  }

  HRESULT GetCaps(LPDDCAPS driver, LPDDCAPS hel) override {
    if (const HRESULT hr = TakeFailure(WIN32TEST_DD_GET_CAPS)) return hr;
    // Either pointer may be null, but not both. Each one given must carry the expected size before
    // anything is written.
    if ((driver == nullptr && hel == nullptr) || (driver != nullptr && driver->dwSize != 380) ||
        (hel != nullptr && hel->dwSize != 380))
      return DDERR_INVALIDPARAMS;
    // Both structures get the same answer: I420 is the one FOURCC format counted, and stretching
    // is reported unless a test has dropped it.
    for (LPDDCAPS caps : {driver, hel}) {
      if (caps == nullptr) continue;
      memset(caps, 0, sizeof(DDCAPS));
      caps->dwSize = sizeof(DDCAPS);
      caps->dwCaps = DDCAPS_BLT | DDCAPS_BLTFOURCC | (g_drop_stretch ? 0 : DDCAPS_BLTSTRETCH);
      caps->dwNumFourCCCodes = 1;
      caps->ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE | DDSCAPS_OFFSCREENPLAIN |
                             DDSCAPS_VIDEOMEMORY | DDSCAPS_SYSTEMMEMORY;
    }
    return DD_OK;
  }

  // SetCooperativeLevel accepts only the normal mode and no display mode is ever changed, so there
  // is nothing to undo.
  HRESULT RestoreDisplayMode() override { return DD_OK; }

  // Checks its arguments and stores nothing. The window a blit paints into comes from the clipper.
  HRESULT SetCooperativeLevel(HWND hwnd, DWORD flags) override {
    if (const HRESULT hr = TakeFailure(WIN32TEST_DD_COOPERATIVE_LEVEL)) return hr;
    if (flags != DDSCL_NORMAL) return DDERR_INVALIDPARAMS;  // no exclusive or full-screen mode
    if (hwnd != nullptr && !IsWindow(hwnd)) return DDERR_INVALIDPARAMS;
    return DD_OK;
  }

  HRESULT RestoreAllSurfaces() override {
    for (Surface* s : surfaces_) s->set_lost(false);
    return DD_OK;
  }

  // Surface::Destroy calls this before the delete, so that RestoreAllSurfaces and Destroy never
  // follow a dangling pointer.
  void Forget(Surface* surface) {
    surfaces_.erase(std::remove(surfaces_.begin(), surfaces_.end(), surface), surfaces_.end());
  }
  XvPort& xv() { return xv_; }

 private:
  HRESULT Add(Surface* surface, LPDIRECTDRAWSURFACE7* out) {
    if (surface == nullptr) return DDERR_OUTOFMEMORY;
    // The list takes no reference. The one the surface was created with passes to the caller.
    surfaces_.push_back(surface);
    *out = surface;
    return DD_OK;
  }
  void Destroy() override {
    for (Surface* s : surfaces_) s->Orphan();  // they work on, without RestoreAllSurfaces
    if (xv_.port != 0 && xv_.display != nullptr) {
      XLease lease;
      // A port grabbed on an earlier connection is not released here, since its id means nothing
      // on the present one.
      if (lease && lease.info().generation == xv_.generation) {
        XvUngrabPort(lease.display(), xv_.port, CurrentTime);
        lease.SyncAndTakeError();
      }
    }
    delete this;
  }

  std::vector<Surface*> surfaces_;  // not owned; each forgets itself when released
  XvPort xv_;
};

// Leaving the list has to come first, while the owner can still compare the pointer with living
// surfaces.
void Surface::Destroy() {
  if (owner_ != nullptr) owner_->Forget(this);
  delete this;
}

Surface::~Surface() {
  if (clipper_ != nullptr) clipper_->Release();
  if (xv_image_ != nullptr) {
    // The server is told to detach while the segment is still described by xv_shm_, and only then
    // is it unmapped on this side.
    XShmDetach(xv_display_, &xv_shm_);  // the layer never closes a connection
    XFree(xv_image_);
    shmdt(xv_shm_.shmaddr);
  }
  free(memory_);
}

// The first I420 port that this connection's server offers on the screen of root and that can
// be grabbed.
XvPortID GrabI420Port(XLease& lease, Window root) {
  // Returns 0 when the extension is absent, no adaptor takes I420 images or every suitable port is
  // taken. A port that is returned stays grabbed until XvUngrabPort.
  Display* display = lease.display();
  unsigned int version, release, request, event, error;
  if (XvQueryExtension(display, &version, &release, &request, &event, &error) != Success)
    return 0;
  unsigned int count = 0;
  XvAdaptorInfo* adaptors = nullptr;
  if (XvQueryAdaptors(display, root, &count, &adaptors) != Success) return 0;
  XvPortID found = 0;
  for (unsigned int a = 0; a < count && found == 0; ++a) {
    const XvAdaptorInfo& info = adaptors[a];
    // The adaptor has to accept images from the client and put them into a drawable. One that only
    // captures or only plays video streams is of no use.
    if (!(info.type & XvInputMask) || !(info.type & XvImageMask)) continue;
    int formats = 0;
    XvImageFormatValues* list = XvListImageFormats(display, info.base_id, &formats);
    bool i420 = false;
    for (int f = 0; f < formats; ++f) i420 = i420 || list[f].id == static_cast<int>(FOURCC_I420);
    if (list != nullptr) XFree(list);
    for (unsigned long p = 0; i420 && p < info.num_ports && found == 0; ++p) {
      // An adaptor's ports are numbered consecutively from base_id. A grab fails when another
      // client holds the port, so the next one is tried.
      if (XvGrabPort(display, info.base_id + p, CurrentTime) == Success)
        found = info.base_id + p;
    }
  }
  if (adaptors != nullptr) XvFreeAdaptorInfo(adaptors);
  return found;
}

// Converts the w x h pixels at (x, y) of an I420 picture into out. libyuv pairs pixels with
// their chroma from the start it is given, so an odd first row or column goes on its own.
void ConvertRegion(const uint8_t* y_plane, int y_stride, const uint8_t* u_plane,
                   const uint8_t* v_plane, int uv_stride, int x, int y, int w, int h, uint8_t* out,
                   int out_stride) {
  // For x = 3, y = 1, w = 5, h = 4 the calls are (3,1) 1 x 1, (4,1) 4 x 1, (3,2) 1 x 3 and (4,2) 4
  // x 3. Every piece then starts on an even coordinate or is one pixel thick there, so each pixel
  // gets the chroma sample at half its position.
  auto convert = [&](int cx, int cy, int cw, int ch, uint8_t* o) {
    libyuv::I420ToARGB(y_plane + static_cast<size_t>(cy) * y_stride + cx, y_stride,
                       u_plane + static_cast<size_t>(cy / 2) * uv_stride + cx / 2, uv_stride,
                       v_plane + static_cast<size_t>(cy / 2) * uv_stride + cx / 2, uv_stride, o,
                       out_stride, cw, ch);
  };
  auto rows = [&](int ry, int rh, uint8_t* o) {  // ry even, or a single row
    int rx = x, rw = w;
    if (rx & 1) {
      convert(rx, ry, 1, rh, o);
      ++rx;
      --rw;
      o += 4;
    }
    // A region one pixel wide that starts on an odd column is already finished.
    if (rw > 0) convert(rx, ry, rw, rh, o);
  };
  if (y & 1) {
    rows(y, 1, out);
    ++y;
    --h;
    out += out_stride;
  }
  if (h > 0) rows(y, h, out);
}

// Converts source rectangle src, scaled to dw x dh, into out, which receives the part
// visible (in destination coordinates, within 0..dw x 0..dh).
void Surface::Convert(const RECT& src, int dw, int dh, const RECT& visible, uint8_t* out,
                      int stride) {
  const int sw = src.right - src.left, sh = src.bottom - src.top;
  const int chroma_pitch = pitch_ / 2;
  const int vw = visible.right - visible.left, vh = visible.bottom - visible.top;
  // Without scaling only the visible part is read and converted. The scaled path below scales the
  // whole destination and then converts the visible part.
  if (sw == dw && sh == dh) {
    ConvertRegion(memory_, pitch_, memory_ + u_offset_, memory_ + v_offset_, chroma_pitch,
                  src.left + visible.left, src.top + visible.top, vw, vh, out, stride);
    return;
  }
  // Scale the I420 picture first and convert the (usually smaller) result.
  const uint8_t* y = memory_ + static_cast<size_t>(src.top) * pitch_ + src.left;
  const uint8_t* u = memory_ + u_offset_ + static_cast<size_t>(src.top / 2) * chroma_pitch +
                     src.left / 2;
  const uint8_t* v = memory_ + v_offset_ + static_cast<size_t>(src.top / 2) * chroma_pitch +
                     src.left / 2;
  // Rounded up, so an odd side keeps a chroma sample for its last pixel: 5 pixels wide gives 3
  // samples.
  const int cw = (dw + 1) / 2, ch = (dh + 1) / 2;
  const size_t size = static_cast<size_t>(dw) * dh + 2 * static_cast<size_t>(cw) * ch;
  // Only ever grows, so alternating between two sizes does not allocate each time.
  if (scaled_.size() < size) scaled_.resize(size);
  uint8_t* sy = scaled_.data();
  uint8_t* su = sy + static_cast<size_t>(dw) * dh;
  uint8_t* sv = su + static_cast<size_t>(cw) * ch;
  // Both scalers must accept, or libyuv scales all three planes. Rounding can split them: 15 x 15
  // to 11 x 11 suits the luma scaler, but its chroma goes from 8 x 8 to 6 x 6, exactly three
  // quarters, which Prepare refuses.
  if (luma_scaler_.Prepare(sw, sh, dw, dh) &&
      chroma_scaler_.Prepare((sw + 1) / 2, (sh + 1) / 2, cw, ch)) {
    luma_scaler_.Scale(y, pitch_, sy, dw);
    chroma_scaler_.Scale(u, chroma_pitch, su, cw);
    chroma_scaler_.Scale(v, chroma_pitch, sv, cw);
  } else {
    // Less than half as wide (the box filter averages every input), or a ratio that libyuv
    // has a kernel for.
    libyuv::I420Scale(y, pitch_, u, chroma_pitch, v, chroma_pitch, sw, sh, sy, dw, su, cw, sv,
                      cw, dw, dh, libyuv::kFilterBox);
  }
  ConvertRegion(sy, dw, su, sv, cw, visible.left, visible.top, vw, vh, out, stride);
}

// Lets the server scale and convert. False means the caller must paint by conversion instead.
// Failing to make the image leaves the port in place, so the next blit tries again, while a failed
// put gives the port up.
bool Surface::PutXVideo(XLease& lease, WindowState& window, const RECT& src, const RECT& dest) {
  XvPort& xv = owner_->xv();
  // Known since WindowClientOrigin: the root of the window's screen.
  Window root = window.root.load();
  if (root == 0) root = lease.info().root;
  // The port of the earlier connection is dropped without a call to the server, as the id is not
  // valid on the new one.
  if (xv.generation != lease.info().generation) xv = XvPort{lease.info().generation};
  if (xv.searched && xv.root != root) {
    // The window is on another screen than the port: search that screen's adaptors.
    if (xv.port != 0) XvUngrabPort(lease.display(), xv.port, CurrentTime);
    xv = XvPort{lease.info().generation};
  }
  if (!xv.searched) {
    // Set before the search, so that finding no port counts as an answer too.
    xv.searched = true;
    xv.root = root;
    xv.port = GrabI420Port(lease, root);
    xv.display = lease.display();
  }
  if (xv.port == 0) return false;
  Display* display = lease.display();
  // The server side is detached only if the image belongs to the present connection. The image and
  // the mapping are local and are freed in either case.
  if (xv_image_ != nullptr && (xv_display_ != display || xv_image_port_ != xv.port)) {
    // Made on a connection that is gone, or laid out for the port of another screen.
    if (xv_display_ == display) XShmDetach(display, &xv_shm_);
    XFree(xv_image_);
    shmdt(xv_shm_.shmaddr);
    xv_image_ = nullptr;
  }
  if (xv_image_ == nullptr) {
    // Sized for the whole surface and not for src, so one image serves every source rectangle.
    XvImage* image = XvShmCreateImage(display, xv.port, FOURCC_I420, nullptr, width_, height_,
                                      &xv_shm_);
    if (image == nullptr) return false;
    // The server may answer with other dimensions than asked for. A smaller image could not hold
    // the copy below, which also needs three separate planes.
    if (image->width < width_ || image->height < height_ || image->num_planes != 3) {
      XFree(image);
      return false;
    }
    xv_shm_.shmid = shmget(IPC_PRIVATE, image->data_size, IPC_CREAT | 0600);
    void* address = xv_shm_.shmid >= 0 ? shmat(xv_shm_.shmid, nullptr, 0) : (void*)-1;
    // Marked for removal as soon as it is attached: the segment lasts while someone has it mapped
    // and disappears even if the process dies. Linux still lets the server attach it by id. If
    // shmat failed, this removes it at once.
    if (xv_shm_.shmid >= 0) shmctl(xv_shm_.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) {
      XFree(image);
      return false;
    }
    xv_shm_.shmaddr = image->data = static_cast<char*>(address);
    xv_shm_.readOnly = False;
    lease.ClearError();
    // XShmAttach only queues the request. Whether the server could map the segment, which a remote
    // one cannot, is known after the round trip.
    if (!XShmAttach(display, &xv_shm_) || lease.SyncAndTakeError() != 0) {
      XFree(image);
      shmdt(address);
      return false;
    }
    // Stored only when every step has worked, so a set xv_image_ always means an attached, mapped
    // segment.
    xv_image_ = image;
    xv_display_ = display;
    xv_image_port_ = xv.port;
  }
  uint8_t* base = reinterpret_cast<uint8_t*>(xv_image_->data);
  // Plane by plane, because the server chooses the image's offsets and pitches and they need not
  // match the surface's.
  libyuv::I420Copy(memory_, pitch_, memory_ + u_offset_, pitch_ / 2, memory_ + v_offset_,
                   pitch_ / 2, base + xv_image_->offsets[0], xv_image_->pitches[0],
                   base + xv_image_->offsets[1], xv_image_->pitches[1],
                   base + xv_image_->offsets[2], xv_image_->pitches[2], width_, height_);
  GC gc = window.painter().Context(lease, window.xid);
  if (gc == nullptr) return false;
  lease.ClearError();
  // dest is the full, unclipped rectangle in client coordinates. The server cuts off what lies
  // outside the window, and clipping here would change the scale.
  XvShmPutImage(display, xv.port, window.xid, gc, xv_image_, src.left, src.top,
                src.right - src.left, src.bottom - src.top, dest.left, dest.top,
                dest.right - dest.left, dest.bottom - dest.top, True);
  const bool ok = lease.SyncAndTakeError() == 0;  // the server has read the image
  // The final True above asked for a completion event. It is dropped here with whatever else is
  // queued on this connection, so the queue does not grow with every frame.
  if (!lease.lost()) {
    XEvent event;
    while (XPending(display) > 0) XNextEvent(display, &event);
  }
  if (!ok) {
    XvUngrabPort(display, xv.port, CurrentTime);
    // searched stays true, so no new port is looked for until the connection or the screen
    // changes.
    xv.port = 0;  // the libyuv path from now on
  }
  return ok;
}

HRESULT Surface::Blt(LPRECT dest, IDirectDrawSurface7* source, LPRECT source_rect, DWORD flags,
                     LPDDBLTFX fx) {
  // A null source also gives null here and is refused below.
  Surface* src = dynamic_cast<Surface*>(source);
  if (!primary_ || src == nullptr || src->primary_ || fx != nullptr) return DDERR_INVALIDPARAMS;
  if ((flags & ~DDBLT_WAIT) != 0) return DDERR_UNSUPPORTED;
  if (const HRESULT hr = TakeBltFailure()) return hr;
  // The source is the one lost, not the primary, so the source is what the caller has to restore.
  if (g_lose_at_blt.exchange(false)) src->lost_ = true;
  if (lost_ || src->lost_) return DDERR_SURFACELOST;
  if (src->locked_) return DDERR_SURFACEBUSY;
  if (clipper_ == nullptr || clipper_->hwnd() == nullptr) return DDERR_NOCLIPLIST;
  RECT s = {0, 0, src->width_, src->height_};
  if (source_rect != nullptr) s = *source_rect;
  if (s.left < 0 || s.top < 0 || s.right > src->width_ || s.bottom > src->height_ ||
      s.right <= s.left || s.bottom <= s.top)
    return DDERR_INVALIDRECT;
  // A null dest becomes the all-zero rectangle, which PaintInto takes as the whole client area. A
  // caller that passes four zeros gets the same.
  return src->PaintInto(*src, s, clipper_->hwnd(), dest != nullptr ? *dest : RECT{0, 0, 0, 0});
}

// Runs on the source surface: paints its rectangle src into the window, at screen_dest (all
// zero: the whole client area).
HRESULT Surface::PaintInto(Surface&, const RECT& src, HWND hwnd, const RECT& screen_dest) {
  std::shared_ptr<WindowState> window = FindWindowState(hwnd, true);
  int ox, oy, cw, ch;
  if (window == nullptr || !WindowClientOrigin(*window, &ox, &oy) ||
      !WindowClientSize(*window, &cw, &ch))
    return DDERR_NOHWND;
  RECT d = screen_dest;
  if (d.left == 0 && d.top == 0 && d.right == 0 && d.bottom == 0)
    d = {ox, oy, ox + cw, oy + ch};
  constexpr LONG kFar = 1 << 24;  // keeps the sums below far from overflow
  if (d.left < -kFar || d.top < -kFar || d.left > kFar || d.top > kFar) return DDERR_INVALIDRECT;
  if (d.right <= d.left || d.bottom <= d.top || d.right - d.left > kMaxBltSide ||
      d.bottom - d.top > kMaxBltSide)
    return DDERR_INVALIDRECT;
  const int dw = d.right - d.left, dh = d.bottom - d.top;
  // Into client coordinates, then the part inside the client area, in destination terms.
  const RECT local = {d.left - ox, d.top - oy, d.right - ox, d.bottom - oy};
  // With the client area 640 x 480 at (100, 50) and a destination of (60, 50, 700, 530), local is
  // (-40, 0, 600, 480), shown (0, 0, 600, 480) and visible (40, 0, 640, 480). The scale still
  // follows the full 640 x 480, and the first 40 columns are left out.
  const RECT shown = {std::max<LONG>(local.left, 0), std::max<LONG>(local.top, 0),
                      std::min<LONG>(local.right, cw), std::min<LONG>(local.bottom, ch)};
  // A destination wholly outside the client area counts as success.
  if (shown.right <= shown.left || shown.bottom <= shown.top) return DD_OK;
  const RECT visible = {shown.left - local.left, shown.top - local.top, shown.right - local.left,
                        shown.bottom - local.top};

  std::lock_guard<std::mutex> hold(window->mutex);
  // Position and size were read before the mutex was taken, so the window may have gone in the
  // meantime.
  if (window->gone.load()) return DDERR_NOHWND;
  if (window->kind == WindowKind::kMemory) {
    // For the same reason the pixel buffer may be smaller than cw x ch by now, and writing by the
    // old size would run past its end.
    if (shown.right > window->width || shown.bottom > window->height) return DDERR_NOHWND;
    uint8_t* out = reinterpret_cast<uint8_t*>(window->pixels.data()) +
                   (static_cast<size_t>(shown.top) * window->width + shown.left) * 4;
    Convert(src, dw, dh, visible, out, window->width * 4);
    g_last_path = WIN32TEST_BLT_MEMORY_WINDOW;
    return DD_OK;
  }
  XLease lease;
  if (!OnWindowConnection(*window, lease)) return DDERR_NOHWND;
  // The port hangs on the owner, so an orphaned surface always takes the conversion below.
  if (owner_ != nullptr && PutXVideo(lease, *window, src, local)) {
    g_last_path = WIN32TEST_BLT_X11_XVIDEO;
    return DD_OK;
  }
  const PaintStatus status = window->painter().Ensure(lease, window->xid, cw, ch);
  if (status == PaintStatus::kUnsupportedVisual) return DDERR_UNSUPPORTEDFORMAT;
  if (status != PaintStatus::kOk) return DDERR_GENERIC;
  // The painter's buffer covers the whole client area. Only the shown part is converted into it
  // and sent.
  uint8_t* out = window->painter().data() + static_cast<size_t>(shown.top) * window->painter().stride() +
                 static_cast<size_t>(shown.left) * 4;
  Convert(src, dw, dh, visible, out, window->painter().stride());
  if (!window->painter().Put(lease, window->xid, shown.left, shown.top, shown.right - shown.left,
                           shown.bottom - shown.top))
    return DDERR_GENERIC;
  g_last_path = WIN32TEST_BLT_X11_CONVERTED;
  return DD_OK;
}

}  // namespace
}  // namespace kse::win32

extern "C" {

// Accepts only the default device, a null GUID, and the version 7 interface. The result pointer is
// cleared before anything can fail, and on success the caller holds the one reference.
HRESULT WINAPI DirectDrawCreateEx(GUID* lpGUID, LPVOID* lplpDD, REFIID iid, void* pUnkOuter) {
  using namespace kse::win32;
  if (lplpDD == nullptr) return DDERR_INVALIDPARAMS;
  *lplpDD = nullptr;
  if (const HRESULT hr = TakeFailure(WIN32TEST_DD_CREATE)) return hr;
  if (lpGUID != nullptr || !SameIid(iid, IID_IDirectDraw7)) return DDERR_INVALIDPARAMS;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  IDirectDraw7* dd = new (std::nothrow) DirectDraw();
  if (dd == nullptr) return DDERR_OUTOFMEMORY;
  *lplpDD = dd;
  return DD_OK;
}

#if KSE_WIN32_TEST_CONTROLS
// Test controls exist only in the tests' build of the layer (kse_win32_testing).
void Win32Test_FailDirectDrawStep(int step, HRESULT result) {
  // Success codes are ignored, because the steps return any non-zero value at once, without having
  // done their work.
  if (step >= 0 && step < WIN32TEST_DD_STEP_COUNT && FAILED(result))
    kse::win32::g_fail[step].store(result);
}
void Win32Test_DropStretchCapability(BOOL drop) { kse::win32::g_drop_stretch = drop != FALSE; }
void Win32Test_LoseSurfaceAtNextLock(void) { kse::win32::g_lose_at_lock = true; }
void Win32Test_LoseSurfaceAtNextBlt(void) { kse::win32::g_lose_at_blt = true; }
int Win32Test_LastBltPath(void) { return kse::win32::g_last_path.load(); }
void Win32Test_FailBlts(int count, HRESULT result) {
  // The result is stored before the count, so a blit that sees the new count also finds the result
  // that goes with it.
  kse::win32::g_blt_failure.store(result);
  kse::win32::g_failing_blts.store(count > 0 && FAILED(result) ? count : 0);
}
void Win32Test_ResetDirectDraw(void) {
  using namespace kse::win32;
  for (auto& f : g_fail) f.store(0);
  g_drop_stretch = false;
  g_lose_at_lock = false;
  g_lose_at_blt = false;
  g_last_path = WIN32TEST_BLT_NONE;
  g_failing_blts = 0;
  g_blt_failure = 0;
}

#endif  // KSE_WIN32_TEST_CONTROLS

}  // extern "C"
