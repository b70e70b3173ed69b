#include "capture_test_support.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

namespace kse::capture_test {

TestScreen::TestScreen(const std::string& display_name) {
  dpy_ = XOpenDisplay(display_name.c_str());
}

Window TestScreen::root() const { return DefaultRootWindow(dpy_); }

TestScreen::~TestScreen() {
  if (dpy_) XCloseDisplay(dpy_);
}

Window TestScreen::AddWindow(int x, int y, int width, int height, uint32_t rgb, long pid,
                             Window parent) {
  XSetWindowAttributes attrs = {};
  // Keeps a window manager from moving or framing the window, so it stays exactly where the test
  // expects it.
  attrs.override_redirect = True;
  attrs.background_pixel = rgb;  // TrueColor, 24 bits: the pixel value is the colour
  attrs.border_pixel = 0;
  Window w = XCreateWindow(dpy_, parent ? parent : root(), x, y, width, height, 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attrs);
  // Set before mapping, so the window is never visible without its process number.
  if (pid != kNoPid) SetPid(w, pid);
  XMapRaised(dpy_, w);
  XSync(dpy_, False);
  return w;
}

void TestScreen::SetPid(Window w, long pid) {
  Atom net_wm_pid = XInternAtom(dpy_, "_NET_WM_PID", False);
  // Xlib takes 32-bit property items as an array of long, even where long has 64 bits, so a 32-bit
  // variable would be read past its end.
  unsigned long value = static_cast<unsigned long>(pid);
  XChangeProperty(dpy_, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
  XSync(dpy_, False);
}

void TestScreen::SetWmState(Window w) {
  Atom wm_state = XInternAtom(dpy_, "WM_STATE", False);
  unsigned long value[2] = {NormalState, None};
  XChangeProperty(dpy_, w, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(value), 2);
  XSync(dpy_, False);
}

void TestScreen::SetSolidCursor(Window w, int width, int height, uint32_t rgb) {
  Pixmap bits = XCreatePixmap(dpy_, w, width, height, 1);
  GC gc = XCreateGC(dpy_, bits, 0, nullptr);
  XSetForeground(dpy_, gc, 1);
  XFillRectangle(dpy_, bits, gc, 0, 0, width, height);
  XColor fg = {};
  // X colours have 16 bits per channel; times 0x101 spreads 8 bits over them, 0x33 to 0x3333 and
  // 0xFF to 0xFFFF.
  fg.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 0x101);
  fg.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 0x101);
  fg.blue = static_cast<unsigned short>((rgb & 0xFF) * 0x101);
  fg.flags = DoRed | DoGreen | DoBlue;
  XColor bg = {};
  // The same filled bitmap serves as shape and mask, so every pixel is drawn in fg and bg never
  // shows. The hot spot is (0, 0).
  Cursor cursor = XCreatePixmapCursor(dpy_, bits, bits, &fg, &bg, 0, 0);
  XDefineCursor(dpy_, w, cursor);
  XFreeGC(dpy_, gc);
  XFreePixmap(dpy_, bits);
  XSync(dpy_, False);
}

void TestScreen::WarpPointer(int x, int y) {
  XWarpPointer(dpy_, None, root(), 0, 0, 0, 0, x, y);
  XSync(dpy_, False);
}

void Recorder::OnCaptureFormat(ScreenCaptureFormat* pFormat, int nSize) {
  Delivery d;
  d.is_format = true;
  d.format.dwReserved = pFormat->dwReserved;
  d.format.wWidth = pFormat->wWidth;
  d.format.wHeight = pFormat->wHeight;
  d.format.wBitCount = pFormat->wBitCount;
  d.format.wReserved = pFormat->wReserved;
  d.size = nSize;
  // Remembered for OnCaptureFrame, which is given no length.
  size_ = nSize;
  deliveries_.push_back(d);
}

void Recorder::OnCaptureFrame(unsigned char* pData) {
  Delivery d;
  d.size = size_;
  d.picture.assign(pData, pData + size_);
  deliveries_.push_back(std::move(d));
}

// Takes no lock, so call it when no other thread is capturing; the test with threads joins them
// first.
std::vector<Delivery> Recorder::TakeAll() {
  std::vector<Delivery> all;
  all.swap(deliveries_);
  return all;
}

// Searches from the newest delivery back and gives null when there is no picture. The pointer
// holds only until the next delivery or TakeAll.
const Delivery* Recorder::LastFrame() const {
  for (auto d = deliveries_.rbegin(); d != deliveries_.rend(); ++d) {
    if (!d->is_format) return &*d;
  }
  return nullptr;
}

uint32_t PixelAt(const std::vector<uint8_t>& picture, int width, int height, int bit_count,
                 int x, int y) {
  const size_t pitch = ((static_cast<size_t>(width) * bit_count + 31) / 32) * 4;
  const size_t offset = (height - 1 - y) * pitch + static_cast<size_t>(x) * (bit_count / 8);
  // Outside the picture the result has bits above 0xFFFFFF, so it equals no colour and the
  // comparison fails.
  if (offset + 3 > picture.size()) return 0xDEADBEEF;
  return (uint32_t(picture[offset + 2]) << 16) | (uint32_t(picture[offset + 1]) << 8) |
         picture[offset];
}

bool SetScreenSize(const std::string& display_name, int width, int height) {
  // The output is switched off because xrandr refuses a screen smaller than an active output.
  const std::string command = "xrandr -display " + display_name + " --output screen --off --fb " +
                              std::to_string(width) + "x" + std::to_string(height) +
                              " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kse::capture_test
