// Device contexts, brushes, bitmaps and DIB painting of the layer.
//
// GDI objects live in a fixed table, so that creating and deleting a DC or a bitmap per paint
// costs no heap allocation beyond a bitmap's pixels, and the memory of the last deleted bitmap
// is kept for the next one. A handle is (generation << 16 | slot): a stale or made-up handle
// never reaches a live object.
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bilinear_scaler.h"
#include "win32/gdi.h"
#include "win32/kernel.h"
#include "win32/testing_window.h"
#include "win32/user.h"
#include "window_state.h"
#include "x_connection.h"

namespace kse::win32 {
namespace {

enum class Kind : uint8_t { kFree, kBrush, kBitmap, kMemoryDC, kWindowDC, kScreenDC };

constexpr uint32_t kMaxObjects = 10000;  // the per-process GDI limit of Windows
constexpr uint32_t kStockBitmap = 0;     // 1 x 1, selected into every new memory DC
constexpr uint32_t kStockBrush = 1;      // white, selected into every new DC
constexpr int kMaxSide = 32767;

struct GdiObject {
  uint32_t generation = 0;
  Kind kind = Kind::kFree;
  uint32_t color = 0;  // brush: 0x00RRGGBB
  // Bitmap: top-down rows of width 32-bit pixels.
  uint8_t* bits = nullptr;
  size_t capacity = 0;
  int width = 0;
  int height = 0;
  // The reused memory of a deleted bitmap, still to be zeroed before its first use: a paint
  // that covers the whole bitmap makes the zeroing needless.
  bool zero_pending = false;
  int32_t selected_into = -1;  // slot of the memory DC that holds it
  // DC.
  int stretch_mode = BLACKONWHITE;
  uint32_t bitmap = kStockBitmap;
  uint32_t brush = kStockBrush;
  std::shared_ptr<WindowState> window;  // window DC
  int window_width = 0;                 // client size when the DC was taken
  int window_height = 0;
};

struct Table {
  std::mutex mutex;
  GdiObject objects[kMaxObjects];
  uint32_t free_slots[kMaxObjects];
  uint32_t free_count = 0;
  uint32_t stock_pixel = 0;
  uint8_t* spare_bits = nullptr;  // memory of the last deleted bitmap
  size_t spare_capacity = 0;

  Table() {
    for (uint32_t i = kMaxObjects; i-- > 2;) free_slots[free_count++] = i;
    GdiObject& bitmap = objects[kStockBitmap];
    bitmap.generation = 1;
    bitmap.kind = Kind::kBitmap;
    bitmap.bits = reinterpret_cast<uint8_t*>(&stock_pixel);
    bitmap.width = bitmap.height = 1;
    GdiObject& brush = objects[kStockBrush];
    brush.generation = 1;
    brush.kind = Kind::kBrush;
    brush.color = 0xFFFFFF;
  }
};

Table& T() {
  static Table* table = new Table();  // never destroyed: handles may outlive static teardown
  return *table;
}

void* HandleOf(uint32_t slot) {
  const uint64_t value = (static_cast<uint64_t>(T().objects[slot].generation) << 16) | slot;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

uint32_t SlotOf(const void* handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) & 0xFFFF);
}

// The live object a handle names, of one of the given kinds; null otherwise. Needs T().mutex.
GdiObject* FindLocked(const void* handle, std::initializer_list<Kind> kinds) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  const uint32_t slot = value & 0xFFFF;
  if (value == 0 || slot >= kMaxObjects) return nullptr;
  GdiObject& object = T().objects[slot];
  if (object.kind == Kind::kFree || (value >> 16) != object.generation) return nullptr;
  for (Kind k : kinds)
    if (object.kind == k) return &object;
  return nullptr;
}

GdiObject* Find(const void* handle, std::initializer_list<Kind> kinds) {
  std::lock_guard<std::mutex> hold(T().mutex);
  return FindLocked(handle, kinds);
}

// A fresh slot of the given kind, or UINT32_MAX when the table is full. Needs T().mutex.
uint32_t AllocateLocked(Kind kind) {
  Table& t = T();
  if (t.free_count == 0) return UINT32_MAX;
  const uint32_t slot = t.free_slots[--t.free_count];
  GdiObject& object = t.objects[slot];
  const uint32_t generation = object.generation + 1 == 0 ? 1 : object.generation + 1;
  object = GdiObject();
  object.generation = generation & 0xFFFFFFFFu;
  object.kind = kind;
  return slot;
}

void FreeLocked(uint32_t slot) {
  GdiObject& object = T().objects[slot];
  object.kind = Kind::kFree;
  object.window.reset();
  T().free_slots[T().free_count++] = slot;
}

struct Rect {
  int left, top, right, bottom;
  bool empty() const { return right <= left || bottom <= top; }
};

Rect Intersect(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

// The pixels that a DC paints into, held for one call: the window stays locked (and the X11
// connection leased) until the object goes. Commit carries a painted rectangle to an X11
// window; memory targets need nothing. overwritten, when given, is what the call is about to
// paint over opaquely.
class PaintTarget {
 public:
  bool Open(const GdiObject& dc, const Rect* overwritten = nullptr) {
    if (dc.kind == Kind::kMemoryDC) {
      std::lock_guard<std::mutex> hold(T().mutex);
      GdiObject& bitmap = T().objects[dc.bitmap];
      if (bitmap.kind != Kind::kBitmap) return false;
      if (bitmap.zero_pending) {
        const bool covered = overwritten != nullptr && overwritten->left <= 0 &&
                             overwritten->top <= 0 && overwritten->right >= bitmap.width &&
                             overwritten->bottom >= bitmap.height;
        if (!covered)
          memset(bitmap.bits, 0, static_cast<size_t>(bitmap.width) * bitmap.height * 4);
        bitmap.zero_pending = false;
      }
      data_ = bitmap.bits;
      width_ = bitmap.width;
      height_ = bitmap.height;
      stride_ = bitmap.width * 4;
      return true;
    }
    if (dc.kind != Kind::kWindowDC || dc.window == nullptr) return false;
    window_ = dc.window;
    lock_ = std::unique_lock<std::mutex>(window_->mutex);
    if (window_->gone.load()) return false;
    if (window_->kind == WindowKind::kMemory) {
      data_ = reinterpret_cast<uint8_t*>(window_->pixels.data());
      width_ = window_->width;
      height_ = window_->height;
      stride_ = width_ * 4;
      return true;
    }
    lease_.emplace();
    if (!OnWindowConnection(*window_, *lease_)) return false;
    width_ = dc.window_width;
    height_ = dc.window_height;
    const PaintStatus status = window_->painter().Ensure(*lease_, window_->xid, width_, height_);
    if (status == PaintStatus::kUnsupportedVisual) SetLastError(ERROR_NOT_SUPPORTED);
    if (status != PaintStatus::kOk) return false;
    data_ = window_->painter().data();
    stride_ = window_->painter().stride();
    return true;
  }

  bool is_x11() const { return lease_.has_value(); }
  Rect bounds() const { return {0, 0, width_, height_}; }
  uint8_t* at(int x, int y) const {
    return data_ + static_cast<ptrdiff_t>(y) * stride_ + static_cast<ptrdiff_t>(x) * 4;
  }
  int stride() const { return stride_; }
  // The address of (x, y), which may lie outside the pixels, for libyuv's clipped scaling,
  // which only ever writes inside the clip rectangle.
  uint8_t* virtual_at(int x, int y) const {
    const intptr_t offset = static_cast<intptr_t>(y) * stride_ + static_cast<intptr_t>(x) * 4;
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(data_) + offset);
  }

  bool Commit(const Rect& r) {
    if (!is_x11() || r.empty()) return true;
    return window_->painter().Put(*lease_, window_->xid, r.left, r.top, r.right - r.left,
                                r.bottom - r.top);
  }
  bool Fill(const Rect& r, uint32_t rgb) {
    const PaintStatus status = window_->painter().Fill(*lease_, window_->xid, r.left, r.top,
                                                       r.right - r.left, r.bottom - r.top, rgb);
    if (status == PaintStatus::kUnsupportedVisual) SetLastError(ERROR_NOT_SUPPORTED);
    return status == PaintStatus::kOk;
  }

 private:
  std::shared_ptr<WindowState> window_;
  std::unique_lock<std::mutex> lock_;
  std::optional<XLease> lease_;
  uint8_t* data_ = nullptr;
  int stride_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// A copy of a DC for use without the table lock: the fields a paint reads.
bool SnapshotDC(HDC hdc, GdiObject* copy) {
  std::lock_guard<std::mutex> hold(T().mutex);
  const GdiObject* dc = FindLocked(hdc, {Kind::kMemoryDC, Kind::kWindowDC, Kind::kScreenDC});
  if (dc == nullptr) return false;
  *copy = *dc;
  return true;
}

std::atomic<uint64_t> g_desktop_size{0};  // test control: width << 32 | height

// Width and height of the desktop in one request, so that they always belong together; 0
// and 0 without a display.
void DesktopSize(int* width, int* height) {
  *width = *height = 0;
  const uint64_t forced = g_desktop_size.load();
  if (forced != 0) {
    *width = static_cast<int>(forced >> 32);
    *height = static_cast<int>(forced & 0xFFFFFFFFu);
    return;
  }
  XLease lease;
  if (!lease) return;
  Window root;
  int x, y;
  unsigned int w, h, border, depth;
  // The root's geometry follows screen-size changes; DisplayWidth() is cached by Xlib.
  if (!XGetGeometry(lease.display(), lease.info().root, &root, &x, &y, &w, &h, &border, &depth))
    return;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
}

// What BitBlt and StretchDIBits can paint through a DC of this kind (and window).
UINT RasterCaps(Kind kind, WindowState* window) {
  constexpr UINT kPaints = RC_BITBLT | RC_STRETCHDIB;
  if (kind == Kind::kMemoryDC) return kPaints;
  if (kind != Kind::kWindowDC || window == nullptr || window->gone.load()) return 0;
  if (window->kind == WindowKind::kMemory) return kPaints;
  XLease lease;
  if (!OnWindowConnection(*window, lease)) return 0;
  XPixelFormat format;
  return WindowPixelFormat(lease, window->xid, &format) == PaintStatus::kOk ? kPaints : 0;
}

thread_local std::vector<uint8_t> t_convert_scratch;  // 24-bit sources of scaled copies
thread_local BilinearScaler t_scaler;  // of HALFTONE copies; set up again when sizes change

}  // namespace

uint32_t BrushColorForWindow(HBRUSH brush) {
  const GdiObject* object = Find(brush, {Kind::kBrush});
  return object == nullptr ? 0 : object->color;
}

}  // namespace kse::win32

using namespace kse::win32;

extern "C" {

HDC WINAPI GetDC(HWND hWnd) {
  std::shared_ptr<WindowState> window;
  int width = 0, height = 0;
  if (hWnd != nullptr) {
    window = FindWindowState(hWnd, true);
    if (window == nullptr || !WindowClientSize(*window, &width, &height)) return nullptr;
  } else {
    // The screen's DC answers GetDeviceCaps with the desktop size of this moment: two reads
    // never straddle a screen-size change.
    DesktopSize(&width, &height);
  }
  std::lock_guard<std::mutex> hold(T().mutex);
  const uint32_t slot = AllocateLocked(window ? Kind::kWindowDC : Kind::kScreenDC);
  if (slot == UINT32_MAX) return nullptr;
  GdiObject& dc = T().objects[slot];
  dc.window = std::move(window);
  dc.window_width = width;
  dc.window_height = height;
  return static_cast<HDC>(HandleOf(slot));
}

int WINAPI ReleaseDC(HWND, HDC hDC) {
  std::lock_guard<std::mutex> hold(T().mutex);
  if (FindLocked(hDC, {Kind::kWindowDC, Kind::kScreenDC}) == nullptr) return 0;
  FreeLocked(SlotOf(hDC));
  return 1;
}

int WINAPI GetDeviceCaps(HDC hdc, int index) {
  int width = 0, height = 0;
  Kind kind;
  std::shared_ptr<WindowState> window;
  {
    std::lock_guard<std::mutex> hold(T().mutex);
    const GdiObject* dc = FindLocked(hdc, {Kind::kMemoryDC, Kind::kWindowDC, Kind::kScreenDC});
    if (dc == nullptr) return 0;
    kind = dc->kind;
    window = dc->window;
    if (dc->kind == Kind::kScreenDC) {
      width = dc->window_width;
      height = dc->window_height;
    }
  }
  if (index == RASTERCAPS) return static_cast<int>(RasterCaps(kind, window.get()));
  if ((index == DESKTOPHORZRES || index == HORZRES || index == DESKTOPVERTRES ||
       index == VERTRES) &&
      width == 0 && height == 0) {
    DesktopSize(&width, &height);
  }
  switch (index) {
    case DESKTOPHORZRES:
    case HORZRES:
      return width;
    case DESKTOPVERTRES:
    case VERTRES:
      return height;
    case BITSPIXEL:
      return 32;
    case PLANES:
      return 1;
    default:
      return 0;
  }
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
  std::lock_guard<std::mutex> hold(T().mutex);
  const uint32_t slot = AllocateLocked(Kind::kBrush);
  if (slot == UINT32_MAX) return nullptr;
  T().objects[slot].color = ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
  return static_cast<HBRUSH>(HandleOf(slot));
}

HDC WINAPI CreateCompatibleDC(HDC hdc) {
  std::lock_guard<std::mutex> hold(T().mutex);
  if (hdc != nullptr &&
      FindLocked(hdc, {Kind::kMemoryDC, Kind::kWindowDC, Kind::kScreenDC}) == nullptr)
    return nullptr;
  const uint32_t slot = AllocateLocked(Kind::kMemoryDC);
  if (slot == UINT32_MAX) return nullptr;
  return static_cast<HDC>(HandleOf(slot));
}

HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int cx, int cy) {
  if (cx < 1 || cy < 1 || cx > kMaxSide || cy > kMaxSide) return nullptr;
  const size_t size = static_cast<size_t>(cx) * cy * 4;
  std::lock_guard<std::mutex> hold(T().mutex);
  Table& t = T();
  if (FindLocked(hdc, {Kind::kMemoryDC, Kind::kWindowDC, Kind::kScreenDC}) == nullptr)
    return nullptr;
  uint8_t* bits = nullptr;
  size_t capacity = size;
  bool reused = false;
  if (t.spare_bits != nullptr && t.spare_capacity >= size) {
    bits = t.spare_bits;
    capacity = t.spare_capacity;
    t.spare_bits = nullptr;
    t.spare_capacity = 0;
    reused = true;
  } else {
    bits = static_cast<uint8_t*>(calloc(size, 1));
    if (bits == nullptr) return nullptr;
  }
  const uint32_t slot = AllocateLocked(Kind::kBitmap);
  if (slot == UINT32_MAX) {
    free(bits);
    return nullptr;
  }
  GdiObject& bitmap = t.objects[slot];
  bitmap.bits = bits;
  bitmap.capacity = capacity;
  bitmap.width = cx;
  bitmap.height = cy;
  // Zeroed at its first use, unless that paints all of it (as a double-buffered paint's fill).
  bitmap.zero_pending = reused;
  return static_cast<HBITMAP>(HandleOf(slot));
}

HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h) {
  std::lock_guard<std::mutex> hold(T().mutex);
  GdiObject* dc = FindLocked(hdc, {Kind::kMemoryDC, Kind::kWindowDC, Kind::kScreenDC});
  GdiObject* object = FindLocked(h, {Kind::kBitmap, Kind::kBrush});
  if (dc == nullptr || object == nullptr) return nullptr;
  const uint32_t dc_slot = SlotOf(hdc), slot = SlotOf(h);
  if (object->kind == Kind::kBrush) {
    const uint32_t previous = dc->brush;
    dc->brush = slot;
    return HandleOf(previous);
  }
  // Bitmaps go into memory DCs only, and into one DC at a time.
  if (dc->kind != Kind::kMemoryDC) return nullptr;
  if (slot != kStockBitmap && object->selected_into >= 0 &&
      object->selected_into != static_cast<int32_t>(dc_slot))
    return nullptr;
  const uint32_t previous = dc->bitmap;
  if (previous != kStockBitmap) T().objects[previous].selected_into = -1;
  dc->bitmap = slot;
  if (slot != kStockBitmap) object->selected_into = static_cast<int32_t>(dc_slot);
  return HandleOf(previous);
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
  std::lock_guard<std::mutex> hold(T().mutex);
  Table& t = T();
  GdiObject* object = FindLocked(ho, {Kind::kBitmap, Kind::kBrush});
  if (object == nullptr) return FALSE;
  const uint32_t slot = SlotOf(ho);
  if (slot == kStockBitmap || slot == kStockBrush) return TRUE;  // stock objects stay
  if (object->kind == Kind::kBitmap) {
    if (object->selected_into >= 0) return FALSE;  // still selected into a DC
    if (t.spare_bits == nullptr || t.spare_capacity < object->capacity) {
      free(t.spare_bits);
      t.spare_bits = object->bits;
      t.spare_capacity = object->capacity;
    } else {
      free(object->bits);
    }
    object->bits = nullptr;
  }
  FreeLocked(slot);
  return TRUE;
}

BOOL WINAPI DeleteDC(HDC hdc) {
  std::lock_guard<std::mutex> hold(T().mutex);
  GdiObject* dc = FindLocked(hdc, {Kind::kMemoryDC});
  if (dc == nullptr) return FALSE;
  if (dc->bitmap != kStockBitmap) T().objects[dc->bitmap].selected_into = -1;
  FreeLocked(SlotOf(hdc));
  return TRUE;
}

int WINAPI SetStretchBltMode(HDC hdc, int mode) {
  if (mode < BLACKONWHITE || mode > HALFTONE) return 0;
  std::lock_guard<std::mutex> hold(T().mutex);
  GdiObject* dc = FindLocked(hdc, {Kind::kMemoryDC, Kind::kWindowDC, Kind::kScreenDC});
  if (dc == nullptr) return 0;
  const int previous = dc->stretch_mode;
  dc->stretch_mode = mode;
  return previous;
}

int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
  GdiObject dc;
  if (lprc == nullptr || !SnapshotDC(hDC, &dc)) return 0;
  const GdiObject* brush = Find(hbr, {Kind::kBrush});
  if (brush == nullptr) return 0;
  const uint32_t rgb = brush->color;
  const Rect filled = {lprc->left, lprc->top, lprc->right, lprc->bottom};
  PaintTarget target;
  if (!target.Open(dc, &filled)) return 0;
  const Rect r = Intersect(filled, target.bounds());
  if (r.empty()) return 1;
  if (target.is_x11()) return target.Fill(r, rgb) ? 1 : 0;
  libyuv::ARGBRect(target.at(0, 0), target.stride(), r.left, r.top, r.right - r.left,
                   r.bottom - r.top, 0xFF000000u | rgb);
  return 1;
}

int WINAPI StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc,
                         int ySrc, int SrcWidth, int SrcHeight, const void* lpBits,
                         const BITMAPINFO* lpbmi, UINT iUsage, DWORD rop) {
  if (lpBits == nullptr || lpbmi == nullptr || iUsage != DIB_RGB_COLORS || rop != SRCCOPY)
    return 0;
  const BITMAPINFOHEADER& header = lpbmi->bmiHeader;
  const int bpp = header.biBitCount;
  if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biPlanes != 1 ||
      header.biCompression != BI_RGB || (bpp != 24 && bpp != 32) || header.biWidth < 1 ||
      header.biWidth > kMaxSide || header.biHeight < 1 || header.biHeight > kMaxSide)
    return 0;
  if (DestWidth <= 0 || DestHeight <= 0 || SrcWidth <= 0 || SrcHeight <= 0) return 0;
  if (DestWidth > kMaxSide || DestHeight > kMaxSide) return 0;
  GdiObject dc;
  if (!SnapshotDC(hdc, &dc)) return 0;
  const int w = header.biWidth, h = header.biHeight;
  const int bytes = bpp / 8;
  const int stride = ((w * bpp + 31) / 32) * 4;
  const uint8_t* bits = static_cast<const uint8_t*>(lpBits);
  // Source rows are counted from the bottom row of the DIB, which is its first in memory.
  auto source_at = [&](int x, int row_from_bottom) {
    return bits + static_cast<ptrdiff_t>(row_from_bottom) * stride +
           static_cast<ptrdiff_t>(x) * bytes;
  };
  const int result = SrcHeight;

  PaintTarget target;
  if (!target.Open(dc)) return 0;

  if (DestWidth == SrcWidth && DestHeight == SrcHeight) {
    int width = SrcWidth, height = SrcHeight;
    // Cut the source rectangle to the DIB. Destination row r shows source row
    // ySrc + height - 1 - r, so rows missing below the DIB shorten the destination at its
    // bottom and rows missing above it move its top down.
    if (xSrc < 0) {
      xDest -= xSrc;
      width += xSrc;
      xSrc = 0;
    }
    width = std::min(width, w - xSrc);
    if (ySrc < 0) {
      height += ySrc;
      ySrc = 0;
    }
    if (ySrc + height > h) {
      const int excess = ySrc + height - h;
      yDest += excess;
      height -= excess;
    }
    // Then cut it to the target.
    if (xDest < 0) {
      xSrc -= xDest;
      width += xDest;
      xDest = 0;
    }
    width = std::min(width, target.bounds().right - xDest);
    if (yDest < 0) {
      height += yDest;
      yDest = 0;
    }
    if (yDest + height > target.bounds().bottom) {
      const int excess = yDest + height - target.bounds().bottom;
      ySrc += excess;
      height -= excess;
    }
    if (width <= 0 || height <= 0) return result;
    // A negative height makes libyuv read the rows upwards from the given one: the DIB's
    // bottom-up order turns into the target's top-down order.
    const uint8_t* src = source_at(xSrc, ySrc);
    uint8_t* dst = target.at(xDest, yDest);
    if (bpp == 32)
      libyuv::ARGBCopy(src, stride, dst, target.stride(), width, -height);
    else
      libyuv::RGB24ToARGB(src, stride, dst, target.stride(), width, -height);
    return target.Commit({xDest, yDest, xDest + width, yDest + height}) ? result : 0;
  }

  // Scaled: the source must lie within the DIB; the destination is clipped by libyuv.
  if (xSrc < 0 || ySrc < 0 || SrcWidth > w - xSrc || SrcHeight > h - ySrc) return 0;
  const Rect visible =
      Intersect({xDest, yDest, xDest + DestWidth, yDest + DestHeight}, target.bounds());
  if (visible.empty()) return result;
  const uint8_t* src = source_at(xSrc, ySrc);
  int src_stride = stride;
  int src_height = -SrcHeight;  // bottom-up
  if (bpp == 24) {
    // libyuv scales 32-bit pixels: convert the source rectangle first, top-down.
    const size_t size = static_cast<size_t>(SrcWidth) * SrcHeight * 4;
    if (t_convert_scratch.size() < size) t_convert_scratch.resize(size);
    libyuv::RGB24ToARGB(src, stride, t_convert_scratch.data(), SrcWidth * 4, SrcWidth,
                        -SrcHeight);
    src = t_convert_scratch.data();
    src_stride = SrcWidth * 4;
    src_height = SrcHeight;
  }
  const BilinearScaler::Clip clip = {visible.left - xDest, visible.top - yDest,
                                     visible.right - visible.left, visible.bottom - visible.top};
  if (dc.stretch_mode == HALFTONE &&
      t_scaler.Prepare(SrcWidth, SrcHeight, DestWidth, DestHeight, 4, clip)) {
    // From the top row down, in the DIB's bottom-up rows or the top-down scratch.
    const uint8_t* top = src_height < 0 ? src + static_cast<ptrdiff_t>(SrcHeight - 1) * src_stride
                                        : src;
    const ptrdiff_t step = src_height < 0 ? -static_cast<ptrdiff_t>(src_stride) : src_stride;
    t_scaler.Scale(top, step, target.at(visible.left, visible.top), target.stride());
    return target.Commit(visible) ? result : 0;
  }
  // Less than half as wide, a ratio that libyuv has a kernel for, or no filter: libyuv's.
  const libyuv::FilterMode filter =
      dc.stretch_mode == HALFTONE ? libyuv::kFilterBox : libyuv::kFilterNone;
  if (libyuv::ARGBScaleClip(src, src_stride, SrcWidth, src_height, target.virtual_at(xDest, yDest),
                            target.stride(), DestWidth, DestHeight, visible.left - xDest,
                            visible.top - yDest, visible.right - visible.left,
                            visible.bottom - visible.top, filter) != 0)
    return 0;
  return target.Commit(visible) ? result : 0;
}

BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
  if (rop != SRCCOPY || cx < 0 || cy < 0) return FALSE;
  GdiObject dc, source_dc;
  if (!SnapshotDC(hdc, &dc) || !SnapshotDC(hdcSrc, &source_dc)) return FALSE;
  if (source_dc.kind != Kind::kMemoryDC || dc.kind == Kind::kScreenDC) return FALSE;
  PaintTarget source;
  if (!source.Open(source_dc)) return FALSE;
  if (dc.kind == Kind::kMemoryDC && dc.bitmap == source_dc.bitmap) return FALSE;  // overlap
  PaintTarget target;
  if (!target.Open(dc)) return FALSE;
  // Cut to the source, then to the target, moving the other side along.
  if (x1 < 0) {
    x -= x1;
    cx += x1;
    x1 = 0;
  }
  if (y1 < 0) {
    y -= y1;
    cy += y1;
    y1 = 0;
  }
  cx = std::min(cx, source.bounds().right - x1);
  cy = std::min(cy, source.bounds().bottom - y1);
  if (x < 0) {
    x1 -= x;
    cx += x;
    x = 0;
  }
  if (y < 0) {
    y1 -= y;
    cy += y;
    y = 0;
  }
  cx = std::min(cx, target.bounds().right - x);
  cy = std::min(cy, target.bounds().bottom - y);
  if (cx <= 0 || cy <= 0) return TRUE;
  libyuv::ARGBCopy(source.at(x1, y1), source.stride(), target.at(x, y), target.stride(), cx, cy);
  return target.Commit({x, y, x + cx, y + cy}) ? TRUE : FALSE;
}

#if KSE_WIN32_TEST_CONTROLS
// Test controls exist only in the tests' build of the layer (kse_win32_testing).
void Win32Test_SetDesktopSize(int width, int height) {
  if (width <= 0 || height <= 0) {
    g_desktop_size.store(0);
    return;
  }
  g_desktop_size.store((static_cast<uint64_t>(width) << 32) | static_cast<uint32_t>(height));
}

#endif  // KSE_WIN32_TEST_CONTROLS

}  // extern "C"
