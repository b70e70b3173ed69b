/*
 * Builds the packets and pictures that the decoder tests feed in, and the callback and window
 * through which they see what came out. The patterned I420 pictures start from a function of the
 * pixel position, are laid out top row first and are then flipped to bottom-up order, while
 * UprightRgb undoes the flip to give the expected pixels. The DirectDraw and window helpers exist
 * twice, chosen by _WIN32: once on the system's DirectDraw and a TestWindow, once on the Win32
 * layer's test controls and a memory window.
 */
#include "decoder_test_util.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <string.h>

#include <algorithm>

namespace kse::testing {

std::vector<uint8_t> FormatPacketBytes(uint16_t width,
                                       uint16_t height,
                                       uint8_t bits,
                                       uint16_t frame_rate,
                                       int32_t q,
                                       uint8_t reserved) {
  // Going through uint32_t gives a negative q its two's complement bytes, low byte first: -2
  // becomes FE FF FF FF.
  const uint32_t uq = static_cast<uint32_t>(q);
  return {0x01,
          static_cast<uint8_t>(width),
          static_cast<uint8_t>(width >> 8),
          static_cast<uint8_t>(height),
          static_cast<uint8_t>(height >> 8),
          bits,
          reserved,
          static_cast<uint8_t>(frame_rate),
          static_cast<uint8_t>(frame_rate >> 8),
          static_cast<uint8_t>(uq),
          static_cast<uint8_t>(uq >> 8),
          static_cast<uint8_t>(uq >> 16),
          static_cast<uint8_t>(uq >> 24)};
}

std::vector<uint8_t> FramePacketBytes(uint32_t key_frame,
                                      const std::vector<uint8_t>& payload,
                                      int32_t data_len) {
  // Header bytes not written below stay zero. data_len is not checked against the payload, so a
  // test can claim a length that is too long, too short or negative.
  std::vector<uint8_t> packet(17 + payload.size(), 0);
  packet[5] = 1;  // nFrameIndex 1
  const uint32_t len = static_cast<uint32_t>(data_len);
  for (int i = 0; i < 4; ++i) {
    // A data_len of 300 (0x12C) puts 2C 01 00 00 at bytes 9 to 12; key_frame takes bytes 13 to 16,
    // right before the payload.
    packet[9 + i] = static_cast<uint8_t>(len >> (8 * i));
    packet[13 + i] = static_cast<uint8_t>(key_frame >> (8 * i));
  }
  std::copy(payload.begin(), payload.end(), packet.begin() + 17);
  return packet;
}

void Feed(IScreenBrowseDecode* decoder, const std::vector<uint8_t>& packet) {
  // A copy of exactly the packet's size, so that an overread shows under ASan.
  std::vector<uint8_t> exact(packet);
  exact.shrink_to_fit();
  // Null is passed explicitly for an empty packet, because data() of an empty vector may or may
  // not be null.
  decoder->InputBrowseData(exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size()),
                           0);
}

// Copies the bytes during the call, so a record does not depend on the sender's buffer afterwards.
// A negative length stores no bytes but is kept in Call::length as it came.
int RecordingCallback::SendToPeer(unsigned char* data, int length, int flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(Call{std::vector<uint8_t>(data, data + (length > 0 ? length : 0)), length, flag,
                        std::this_thread::get_id()});
  return 0;
}

// Returns a copy made under the lock, so a test can walk through it while another thread is still
// recording.
std::vector<RecordingCallback::Call> RecordingCallback::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool NearColour(uint32_t a, uint32_t b, int tolerance) {
  // Compares blue, green and red in turn and ignores bits 24 to 31. With tolerance 4, 0x404040
  // matches 0x444040 but not 0x454040.
  for (int shift : {0, 8, 16}) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance)
      return false;
  }
  return true;
}

uint32_t PatternColour(int x, int y) {
  const uint32_t r = static_cast<uint32_t>(x) & 0xFF;
  const uint32_t g = static_cast<uint32_t>(y) & 0xFF;
  // Red and green repeat every 256 pixels, so blue carries bits 8 to 10 of x and y, which keeps
  // the colours distinct for up to 2048 columns and rows. Blue stays between 0x80 and 0xBF and so
  // cannot reach white. Pixel (300, 5) gives 0x2C0581.
  const uint32_t b = 0x80 | ((static_cast<uint32_t>(x) >> 8) & 0x7) |
                     (((static_cast<uint32_t>(y) >> 8) & 0x7) << 3);
  return (r << 16) | (g << 8) | b;
}

uint32_t PictureColour(int width, int height, int x, int y) {
  const bool left = x < kCornerBlock;
  const bool right = x >= width - kCornerBlock;
  const bool top = y < kCornerBlock;
  const bool bottom = y >= height - kCornerBlock;
  // In a picture under 32 pixels wide or high the blocks overlap and the first match wins: at
  // width 20, x = 10 counts as both left and right, so the top row has kCornerTopLeft there.
  if (top && left)
    return kCornerTopLeft;
  if (top && right)
    return kCornerTopRight;
  if (bottom && left)
    return kCornerBottomLeft;
  if (bottom && right)
    return kCornerBottomRight;
  return PatternColour(x, y);
}

std::vector<uint8_t> MakePictureDib(int width, int height, int bits) {
  const int bytes_per_pixel = bits / 8;
  // Rounds a row up to a multiple of 4 bytes: 5 pixels at 24 bits need 15 bytes and get 16, the
  // padding byte staying zero.
  const size_t stride = (static_cast<size_t>(width) * bytes_per_pixel + 3) & ~size_t{3};
  std::vector<uint8_t> dib(stride * height, 0);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = dib.data() + stride * (height - 1 - y);  // bottom row first
    for (int x = 0; x < width; ++x) {
      const uint32_t c = PictureColour(width, height, x, y);
      row[x * bytes_per_pixel + 0] = static_cast<uint8_t>(c);
      row[x * bytes_per_pixel + 1] = static_cast<uint8_t>(c >> 8);
      row[x * bytes_per_pixel + 2] = static_cast<uint8_t>(c >> 16);
      if (bytes_per_pixel == 4)
        row[x * 4 + 3] = 0;
    }
  }
  return dib;
}

uint8_t RowPatternByte(int plane, int row, int column) {
  // The first two bytes identify a row: row 300 of plane 1 starts with 2C 81.
  if (column == 0)
    return static_cast<uint8_t>(row);
  // The planes start at 0x40, 0x80 and 0xC0, which leaves six bits for the high part of the row
  // number, so plane and row stay unambiguous below row 16384.
  if (column == 1)
    return static_cast<uint8_t>(0x40 * (plane + 1) + (row >> 8));
  // The result lies between 16 and 235; plane 0, row 1, column 2 gives 16 + 13 = 29.
  return static_cast<uint8_t>(16 + (row * 7 + column * 3 + plane * 50) % 220);
}

namespace {

// Top-down packed planes into the decode buffer's bottom-up layout.
std::vector<uint8_t> BottomUp(const std::vector<uint8_t>& top_down, int width, int height) {
  std::vector<uint8_t> out(top_down.size());
  // Half sizes round down here as in the two callers, so the plane offsets agree with the buffers
  // they pass.
  const int cw = width / 2, ch = height / 2;
  const size_t y_size = static_cast<size_t>(width) * height;
  const size_t c_size = static_cast<size_t>(cw) * ch;
  for (int r = 0; r < height; ++r)
    memcpy(&out[static_cast<size_t>(height - 1 - r) * width],
           &top_down[static_cast<size_t>(r) * width], width);
  // U and V are flipped each within its own plane, so the plane order is kept. In a 4 x 4 picture
  // the top U row moves from offset 16 to 18, and the top V row from 20 to 22.
  for (size_t plane_start : {y_size, y_size + c_size}) {
    for (int r = 0; r < ch; ++r)
      memcpy(&out[plane_start + static_cast<size_t>(ch - 1 - r) * cw],
             &top_down[plane_start + static_cast<size_t>(r) * cw], cw);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> MakeRowPatternI420(int width, int height) {
  const int cw = width / 2, ch = height / 2;
  std::vector<uint8_t> top_down(static_cast<size_t>(width) * height +
                                2 * static_cast<size_t>(cw) * ch);
  uint8_t* p = top_down.data();
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      *p++ = RowPatternByte(0, r, c);
  for (int plane : {1, 2})
    for (int r = 0; r < ch; ++r)
      for (int c = 0; c < cw; ++c)
        *p++ = RowPatternByte(plane, r, c);
  return BottomUp(top_down, width, height);
}

std::vector<uint8_t> MakePictureI420(int width, int height) {
  std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t c = PictureColour(width, height, x, y);
      // Copying the whole integer puts blue first on a little-endian machine, which is the byte
      // order libyuv means by ARGB.
      memcpy(&argb[(static_cast<size_t>(y) * width + x) * 4], &c, 4);  // B, G, R, 0
    }
  const int cw = width / 2, ch = height / 2;
  std::vector<uint8_t> top_down(static_cast<size_t>(width) * height +
                                2 * static_cast<size_t>(cw) * ch);
  uint8_t* y_plane = top_down.data();
  uint8_t* u_plane = y_plane + static_cast<size_t>(width) * height;
  uint8_t* v_plane = u_plane + static_cast<size_t>(cw) * ch;
  // Width and height must be even: libyuv rounds the chroma size up, while cw and ch round down.
  libyuv::ARGBToI420(argb.data(), width * 4, y_plane, width, u_plane, cw, v_plane, cw, width,
                     height);
  return BottomUp(top_down, width, height);
}

std::vector<uint8_t> MakeFlatI420(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
  const size_t y_size = static_cast<size_t>(width) * height;
  const size_t c_size = static_cast<size_t>(width / 2) * (height / 2);
  // The whole buffer starts as y, and the two chroma planes are then overwritten. No flip is
  // needed, as a flat picture is the same either way up.
  std::vector<uint8_t> out(y_size + 2 * c_size, y);
  memset(&out[y_size], u, c_size);
  memset(&out[y_size + c_size], v, c_size);
  return out;
}

std::vector<uint32_t> UprightRgb(const std::vector<uint8_t>& decoded, int width, int height) {
  const int cw = width / 2, ch = height / 2;
  const uint8_t* y_plane = decoded.data();
  const uint8_t* u_plane = y_plane + static_cast<size_t>(width) * height;
  const uint8_t* v_plane = u_plane + static_cast<size_t>(cw) * ch;
  std::vector<uint32_t> rgb(static_cast<size_t>(width) * height);
  // Negative strides from the last rows read the bottom-up planes top row first.
  libyuv::I420ToARGB(y_plane + static_cast<size_t>(height - 1) * width, -width,
                     u_plane + static_cast<size_t>(ch - 1) * cw, -cw,
                     v_plane + static_cast<size_t>(ch - 1) * cw, -cw,
                     reinterpret_cast<uint8_t*>(rgb.data()), width * 4, width, height);
  // libyuv sets the alpha byte to 0xFF; clearing it lets the pixels compare equal to 0xRRGGBB
  // values.
  for (uint32_t& c : rgb)
    c &= 0xFFFFFF;
  return rgb;
}

}  // namespace kse::testing

#ifdef _WIN32
#include <gtest/gtest.h>

#include <ddraw.h>

#include "testing/windows_test_window.h"

namespace kse::testing {
namespace {

// Whether this machine's DirectDraw creates the presenter's offscreen I420 surface (Wine's
// refuses it, so there the presenter falls back to GDI at that step).
bool DirectDrawTakesI420() {
  // The probe runs once per process, and later calls reuse its answer. Failure at any step counts
  // as a refusal.
  static const bool takes = [] {
    IDirectDraw7* dd = nullptr;
    if (FAILED(DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&dd), IID_IDirectDraw7,
                                  nullptr))) {
      return false;
    }
    bool ok = false;
    // DirectDraw creates no surface until a cooperative level has been set, so this has to come
    // before CreateSurface.
    if (SUCCEEDED(dd->SetCooperativeLevel(nullptr, DDSCL_NORMAL))) {
      DDSURFACEDESC2 ddsd = {};
      ddsd.dwSize = sizeof(ddsd);
      ddsd.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
      ddsd.dwWidth = 64;
      ddsd.dwHeight = 32;
      ddsd.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
      ddsd.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
      ddsd.ddpfPixelFormat.dwFlags = DDPF_FOURCC | DDPF_YUV;
      ddsd.ddpfPixelFormat.dwFourCC = MAKEFOURCC('I', '4', '2', '0');
      ddsd.ddpfPixelFormat.dwYUVBitCount = 8;
      IDirectDrawSurface7* surface = nullptr;
      ok = SUCCEEDED(dd->CreateSurface(&ddsd, &surface, nullptr));
      if (surface) surface->Release();
    }
    dd->Release();
    return ok;
  }();
  return takes;
}

}  // namespace

// The system's DirectDraw cannot be made to fail from a test: a test that needs the GDI path
// runs where DirectDraw refuses the presenter's surface, and is skipped elsewhere.
void SetDirectDrawUnavailable(bool unavailable) {
  // GTEST_SKIP returns from this function only, so the calling test body runs on unless it checks
  // for the skip itself. Where DirectDraw refuses the surface there is nothing to arrange.
  if (unavailable && DirectDrawTakesI420()) {
    GTEST_SKIP() << "DirectDraw presents I420 here; this test needs the GDI path";
  }
}

bool DirectDrawCanPresent() { return DirectDrawTakesI420(); }

struct MemoryWindow::Impl {
  TestWindow window;
  Impl(int x, int y, int w, int h) : window(x, y, w, h, 0) {}
};

MemoryWindow::MemoryWindow(int width, int height, int x, int y)
    : impl_(std::make_unique<Impl>(x, y, width, height)), width_(width), height_(height) {
  hwnd_ = impl_->window.hwnd();
}

// Defined here, where Impl is complete, because the unique_ptr has to be able to delete it.
MemoryWindow::~MemoryWindow() = default;

uint32_t MemoryWindow::Pixel(int x, int y) const { return impl_->window.Pixel(x, y); }

std::vector<uint32_t> MemoryWindow::Pixels() const { return impl_->window.Pixels(); }

void MemoryWindow::Fill(uint32_t rgb) { impl_->window.Fill(rgb); }

std::vector<MemoryWindow::Message> MemoryWindow::messages() const {
  std::vector<Message> out;
  // These records come from the TestWindow; messages_ is filled only by Procedure in the other
  // build.
  for (const TestWindow::Message& m : impl_->window.messages()) {
    out.push_back(Message{m.msg, m.wparam, m.lparam});
  }
  return out;
}

}  // namespace kse::testing
#else
#include "win32/ddraw.h"
#include "win32/gdi.h"
#include "win32/testing_window.h"
#include "win32/user.h"

namespace kse::testing {
namespace {

constexpr char kClassName[] = "KseDecoderTestWindow";

void RegisterTestClass(WNDPROC procedure) {
  // The static makes later windows skip the registration, so the first procedure passed stays in
  // force; the constructor passes the same one each time. A failure is not reported here but
  // leaves the window creation to fail, which ok() shows.
  static const bool registered = [procedure] {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = kClassName;
    return RegisterClassA(&wc) != 0;
  }();
  (void)registered;
}

}  // namespace

void SetDirectDrawUnavailable(bool unavailable) {
  // The reset has to come first, since it would also clear the failure set below.
  Win32Test_ResetDirectDraw();
  // As on a machine without DirectDraw hardware.
  if (unavailable)
    Win32Test_FailDirectDrawStep(WIN32TEST_DD_CREATE, DDERR_NODIRECTDRAWHW);
}

bool DirectDrawCanPresent() {
  // This also clears a failure arranged by SetDirectDrawUnavailable, so call it before arranging
  // one, not after.
  Win32Test_ResetDirectDraw();
  return true;
}

MemoryWindow::MemoryWindow(int width, int height, int x, int y) : width_(width), height_(height) {
  RegisterTestClass(&Procedure);
  hwnd_ = CreateWindowExA(WS_EX_LAYER_MEMORY, kClassName, "decoder test", 0, x, y, width, height,
                          nullptr, nullptr, nullptr, nullptr);
  // Procedure finds its object through this pointer. Messages sent during CreateWindowExA arrive
  // before it is stored and are not recorded.
  if (hwnd_ != nullptr)
    SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// The window goes while mutex_ and messages_ still exist, so a message handled during
// DestroyWindow can still be recorded.
MemoryWindow::~MemoryWindow() {
  if (hwnd_ != nullptr)
    DestroyWindow(hwnd_);
}

// Reads the whole window for one pixel, so use Pixels() for many. The coordinates are not checked
// and must lie inside the client area. The failure value 0xFFFFFFFF cannot be mistaken for a
// colour, as real results have a zero top byte.
uint32_t MemoryWindow::Pixel(int x, int y) const {
  std::vector<DWORD> pixels(static_cast<size_t>(width_) * height_);
  if (!Win32Test_ReadMemoryWindow(hwnd_, pixels.data(), pixels.size()))
    return 0xFFFFFFFFu;
  return pixels[static_cast<size_t>(y) * width_ + x] & 0xFFFFFF;
}

std::vector<uint32_t> MemoryWindow::Pixels() const {
  std::vector<DWORD> pixels(static_cast<size_t>(width_) * height_);
  if (!Win32Test_ReadMemoryWindow(hwnd_, pixels.data(), pixels.size()))
    return {};
  std::vector<uint32_t> out(pixels.size());
  for (size_t i = 0; i < pixels.size(); ++i)
    out[i] = pixels[i] & 0xFFFFFF;
  return out;
}

void MemoryWindow::Fill(uint32_t rgb) {
  HDC dc = GetDC(hwnd_);
  RECT rc = {0, 0, width_, height_};
  // RGB() puts red in the lowest byte, so 0xRRGGBB cannot serve as a COLORREF directly: red
  // 0xFF0000 has to become 0x0000FF.
  HBRUSH brush = CreateSolidBrush(RGB(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF));
  FillRect(dc, &rc, brush);
  DeleteObject(brush);
  ReleaseDC(hwnd_, dc);
}

std::vector<MemoryWindow::Message> MemoryWindow::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

LRESULT CALLBACK MemoryWindow::Procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<MemoryWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (self != nullptr && msg == WM_BROWSE_PICSIZE) {
    // Locked because messages() may be called on a different thread from the one that runs this
    // procedure.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back(Message{msg, wparam, lparam});
  }
  return DefWindowProcA(hwnd, msg, wparam, lparam);
}

}  // namespace kse::testing
#endif  // _WIN32
