/*
 * Draws known content on an X display, records what the encoder sends, and decodes it again so
 * that tests can compare the picture with the screen. Drawing calls wait for the server before
 * they return, so what was drawn is on the screen when a test starts waiting for frames. Packets
 * and notifications are stored under a mutex and wake the waiting test through a condition
 * variable. Recorded packets are checked for order and numbering, then fed in order to a decoder,
 * which needs a format packet before its first frame. Decoded pictures have their bottom row
 * first, while probes and screen reads count from the top.
 */
#include "real_share.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <fstream>

#include "KeloCodec.h"
#include "testing/x_test_window.h"
#include "win32/testing.h"

// Xlib's macros clash with GoogleTest: its headers come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kse::real_test {

// --- TestScreen ---------------------------------------------------------------------------

TestScreen::TestScreen(const std::string& display_name) {
  // A failed open leaves dpy_ null. Apart from the destructor the methods use it unchecked, so
  // drawing needs a display that did open.
  dpy_ = XOpenDisplay(display_name.c_str());
  if (dpy_ == nullptr)
    return;
  // A cursor of one transparent pixel on the root, which every window here inherits.
  Window root = DefaultRootWindow(dpy_);
  // The zero bitmap serves as both shape and mask, and a mask without set bits draws no pixel of
  // the pointer.
  char bits[1] = {0};
  Pixmap blank = XCreateBitmapFromData(dpy_, root, bits, 1, 1);
  XColor black{};
  Cursor cursor = XCreatePixmapCursor(dpy_, blank, blank, &black, &black, 0, 0);
  XDefineCursor(dpy_, root, cursor);
  XFreePixmap(dpy_, blank);
  XSync(dpy_, False);
}

TestScreen::~TestScreen() {
  if (dpy_ != nullptr)
    XCloseDisplay(dpy_);
}

XWindow TestScreen::AddWindow(int x, int y, int width, int height, uint32_t rgb, long pid) {
  return kse::testing::CreateSolidWindow(dpy_, x, y, width, height, rgb, pid);
}

// The colour goes to the server as a raw pixel value, which needs a visual laid out as 0xRRGGBB.
void TestScreen::Fill(XWindow w, int x, int y, int width, int height, uint32_t rgb) {
  GC gc = XCreateGC(dpy_, w, 0, nullptr);
  XSetForeground(dpy_, gc, rgb);
  XFillRectangle(dpy_, w, gc, x, y, width, height);
  XFreeGC(dpy_, gc);
  XSync(dpy_, False);
}

// The same seed gives the same picture. Cells are 8 by 8 and not cut to the given size: with a
// width of 100 the last cell starts at 96 and reaches column 103, so only the window's edge clips
// it.
void TestScreen::FillPattern(XWindow w, int width, int height, int seed) {
  GC gc = XCreateGC(dpy_, w, 0, nullptr);
  // Xorshift state, which must not be zero or it would stay zero; small seeds keep it far from
  // wrapping to that.
  uint32_t state = 2463534242u + static_cast<uint32_t>(seed);
  for (int y = 0; y < height; y += 8) {
    for (int x = 0; x < width; x += 8) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // Mostly light "paper" cells, some dark "ink" and some colour, as on a document.
      const uint32_t pick = state % 8;
      uint32_t rgb;
      if (pick < 4) {
        rgb = 0xF0F0F0;
      } else if (pick < 7) {
        // A grey from 0x20 to 0x7F, dark against the light cells.
        const uint32_t g = 0x20 + (state >> 8) % 0x60;
        rgb = (g << 16) | (g << 8) | g;
      } else {
        rgb = (state >> 8) & 0xFFFFFF;
      }
      XSetForeground(dpy_, gc, rgb);
      XFillRectangle(dpy_, w, gc, x, y, 8, 8);
    }
  }
  XFreeGC(dpy_, gc);
  XSync(dpy_, False);
}

void TestScreen::Destroy(XWindow w) {
  XDestroyWindow(dpy_, w);
  XSync(dpy_, False);
}

void TestScreen::Sync() {
  XSync(dpy_, False);
}

// Until Ungrab the server handles no other client's requests, so several drawing calls made in
// between appear to a capturing client as one change. The sync makes sure the grab holds on
// return.
void TestScreen::Grab() {
  XGrabServer(dpy_);
  XSync(dpy_, False);
}

void TestScreen::Ungrab() {
  XUngrabServer(dpy_);
  XSync(dpy_, False);
}

// The size is asked of the server at each call, so it is right after a screen-size change too.
// Pixels come back top row first; if the image cannot be read the result is empty, though width
// and height are already set.
std::vector<uint32_t> TestScreen::ReadScreen(int* width, int* height) {
  XWindowAttributes attr;
  XGetWindowAttributes(dpy_, DefaultRootWindow(dpy_), &attr);
  *width = attr.width;
  *height = attr.height;
  std::vector<uint32_t> screen(static_cast<size_t>(attr.width) * attr.height);
  XImage* image =
      XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  if (image == nullptr)
    return {};
  for (int y = 0; y < attr.height; ++y) {
    for (int x = 0; x < attr.width; ++x) {
      screen[static_cast<size_t>(y) * attr.width + x] =
          static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
    }
  }
  XDestroyImage(image);
  return screen;
}

// --- PacketSink, NotifyRecorder -----------------------------------------------------------

int PacketSink::SendScreenData(unsigned char* pData, int nLen, int nKind) {
  // The bytes are copied before the lock is taken, so the caller's buffer is needed only during
  // the call. A null pointer or a length of zero or less still records a packet, with no bytes.
  Packet p;
  p.kind = nKind;
  if (pData != nullptr && nLen > 0)
    p.bytes.assign(pData, pData + nLen);
  {
    std::lock_guard<std::mutex> lock(mu_);
    packets_.push_back(std::move(p));
  }
  cv_.notify_all();
  return 1;
}

std::vector<Packet> PacketSink::Packets() {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_;
}

// The step runs on a thread of its own because a hung call cannot be interrupted. The promise is
// shared with that thread, which may still be inside set_value when this function returns.
void MustReturnWithin(const char* what, const std::function<void()>& step, int timeout_ms) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([step, done] {
    step();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready)
    return;
  std::fprintf(stderr, "FAILED: %s did not return within %d ms\n", what, timeout_ms);
  std::fflush(stderr);
  // Ends the process without running destructors, which could wait for the stuck call or pull
  // objects from under it.
  std::_Exit(1);
}

void PacketSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  packets_.clear();
}

size_t PacketSink::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_.size();
}

namespace {
// Counts key frames and other frames alike, leaving out formats. It takes no lock, so callers that
// already hold mu_ can use it.
size_t Frames(const std::vector<Packet>& packets) {
  size_t n = 0;
  for (const Packet& p : packets)
    n += p.kind != SCREEN_DATA_FORMAT;
  return n;
}
}  // namespace

size_t PacketSink::FrameCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return Frames(packets_);
}

// The predicate is tested before the first wait, so packets already recorded can satisfy it at
// once. It runs with mu_ held and must not call the sink's own methods, which would lock the mutex
// again.
bool PacketSink::WaitFor(const std::function<bool(const std::vector<Packet>&)>& pred,
                         int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(packets_); });
}

bool PacketSink::WaitForFrames(size_t n, int timeout_ms) {
  return WaitFor([n](const std::vector<Packet>& p) { return Frames(p) >= n; }, timeout_ms);
}

void NotifyRecorder::OnShareNotify(int nEvent) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(nEvent);
  }
  cv_.notify_all();
}

// Events are not removed when seen, so one that arrived before the call counts.
bool NotifyRecorder::WaitFor(int event, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (int e : events_) {
      if (e == event)
        return true;
    }
    return false;
  });
}

std::vector<int> NotifyRecorder::Events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

// --- Packets --------------------------------------------------------------------------------

uint32_t U32At(const std::vector<uint8_t>& b, size_t o) {
  // Low byte first: 01 02 00 00 gives 513. The caller makes sure that o + 3 lies inside the
  // packet.
  return static_cast<uint32_t>(b[o]) | (static_cast<uint32_t>(b[o + 1]) << 8) |
         (static_cast<uint32_t>(b[o + 2]) << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}

uint16_t U16At(const std::vector<uint8_t>& b, size_t o) {
  return static_cast<uint16_t>(b[o] | (b[o + 1] << 8));
}

::testing::AssertionResult StreamIsWellFormed(const std::vector<Packet>& packets,
                                              uint32_t first_key_count) {
  if (packets.empty() || packets[0].kind != SCREEN_DATA_FORMAT)
    return ::testing::AssertionFailure() << "the stream does not start with a format packet";
  // One below the first expected number, since a key frame raises the count before it is compared.
  // With first_key_count 1 the first key frame must carry count 1 and index 1, the next frame 1
  // and 2, and the second key frame 2 and 1.
  uint32_t key_count = first_key_count - 1;
  uint32_t index = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    const auto fail = [&] { return ::testing::AssertionFailure() << "packet " << i << ": "; };
    if (p.kind == SCREEN_DATA_FORMAT) {
      if (p.bytes.size() != 13 || p.bytes[0] != 1)
        return fail() << "not a 13-byte format";
      // Formats leave both counters alone, so they may be repeated between frames.
      continue;
    }
    if (p.kind != SCREEN_DATA_FRAME && p.kind != SCREEN_DATA_KEYFRAME)
      return fail() << "kind " << p.kind;
    if (p.bytes.size() < 17 || p.bytes[0] != 0)
      return fail() << "no frame header";
    // The frame header is a zero byte and four 32-bit fields at offsets 1, 5, 9 and 13, 17 bytes
    // in all, with the data right behind.
    const uint32_t data_len = U32At(p.bytes, 9);
    if (data_len + 17 != p.bytes.size())
      return fail() << "nDataLen " << data_len << " in a packet of " << p.bytes.size();
    const bool key = U32At(p.bytes, 13) != 0;
    if (key != (p.kind == SCREEN_DATA_KEYFRAME))
      return fail() << "kind and nKeyFrame differ";
    if (key) {
      if (i == 0 || packets[i - 1].kind != SCREEN_DATA_FORMAT)
        return fail() << "key frame without a format packet right before it";
      ++key_count;
      index = 0;
    }
    ++index;
    if (U32At(p.bytes, 1) != key_count)
      return fail() << "nKeyFrameCount " << U32At(p.bytes, 1) << ", expected " << key_count;
    if (U32At(p.bytes, 5) != index)
      return fail() << "nFrameIndex " << U32At(p.bytes, 5) << ", expected " << index;
  }
  return ::testing::AssertionSuccess();
}

// --- StreamDecoder ---------------------------------------------------------------------------

StreamDecoder::~StreamDecoder() {
  CodecDestroyDecoder(&decoder_);
}

// Tells formats from frames by their bytes, not by the packet's kind. A false result means a
// packet of neither shape, a frame before a usable format, or a codec failure.
bool StreamDecoder::Feed(const Packet& packet) {
  const std::vector<uint8_t>& b = packet.bytes;
  if (b.size() == 13 && b[0] == 1) {
    const int width = U16At(b, 1), height = U16At(b, 3);
    // A repeated format keeps the decoder, because frames that follow may build on pictures it has
    // already decoded.
    if (decoder_ != 0 && width == width_ && height == height_)
      return true;
    CodecDestroyDecoder(&decoder_);
    BITMAPINFOHEADER bih{};
    bih.biSize = 40;
    bih.biWidth = width;
    bih.biHeight = height;
    bih.biPlanes = 1;
    bih.biBitCount = 12;
    bih.biCompression = 0x30323449;  // "I420"
    // I420 takes 12 bits a pixel: 640x480 needs 460800 bytes. The output buffer gets the same
    // size.
    bih.biSizeImage = static_cast<DWORD>(width * height * 3 / 2);
    decoder_ = CodecCreateDecoder(0, &bih);
    width_ = width;
    height_ = height;
    out_.assign(bih.biSizeImage, 0);
    return decoder_ != 0;
  }
  if (b.size() < 17 || b[0] != 0 || decoder_ == 0)
    return false;
  DecodeFrameParam param{};
  param.pIn = const_cast<uint8_t*>(b.data()) + 17;
  param.nInLen = static_cast<int32_t>(b.size() - 17);
  param.pOut = out_.data();
  // The low byte of the 32-bit key frame field.
  param.byKeyFrame = b[13];
  if (CodecDecodeFrame(decoder_, &param) != 1)
    return false;
  // Copied only after success, so a failed frame leaves the last good picture and the count as
  // they were.
  picture_ = out_;
  ++decoded_;
  return true;
}

// --- Pictures ----------------------------------------------------------------------------------

Yuv RgbToYuv(uint32_t rgb) {
  // Video-range BT.601: white gives 235/128/128 and red 82/90/240.
  const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return Yuv{static_cast<int>(std::lround(16 + 0.257 * r + 0.504 * g + 0.098 * b)),
             static_cast<int>(std::lround(128 - 0.148 * r - 0.291 * g + 0.439 * b)),
             static_cast<int>(std::lround(128 + 0.439 * r - 0.368 * g - 0.071 * b))};
}

// Takes screen coordinates, unchecked, and an even picture size. In a 640x480 picture the point
// (200, 175) is row 304, so Y is at 194760; its U and V are entry 48740 of their planes, which
// start at 307200 and 384000.
Yuv SampleI420(const std::vector<uint8_t>& picture, int width, int height, int x, int y) {
  const int row = height - 1 - y;  // bottom row first
  const size_t luma = static_cast<size_t>(width) * height;
  const int cw = width / 2, ch = height / 2;
  const size_t chroma = static_cast<size_t>(row / 2) * cw + x / 2;
  return Yuv{picture[static_cast<size_t>(row) * width + x], picture[luma + chroma],
             picture[luma + static_cast<size_t>(cw) * ch + chroma]};
}

::testing::AssertionResult IsNear(const Yuv& got, const Yuv& want, int tolerance) {
  auto near = [&](int a, int b) { return a >= b - tolerance && a <= b + tolerance; };
  if (near(got.y, want.y) && near(got.u, want.u) && near(got.v, want.v))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "YUV " << got.y << "/" << got.u << "/" << got.v
                                       << ", expected " << want.y << "/" << want.u << "/" << want.v;
}

// screen_width is the length of a screen row, so the picture may be narrower: with x_offset 3, a
// 1360-wide picture is compared with columns 3 to 1362 of a 1366-wide screen. x_offset plus width
// must not exceed screen_width.
double LumaPsnr(const std::vector<uint8_t>& picture,
                int width,
                int height,
                const std::vector<uint32_t>& screen,
                int screen_width,
                int x_offset) {
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = picture.data() + static_cast<size_t>(height - 1 - y) * width;
    for (int x = 0; x < width; ++x) {
      const int want = RgbToYuv(screen[static_cast<size_t>(y) * screen_width + x + x_offset]).y;
      const double d = row[x] - want;
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(width) * height);
  // Equal pictures would divide by zero and get 99 instead. A mean squared error of 6.5 gives
  // about 40 dB.
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The probes are the centres of four solid corner squares and one point of bare root, which must
// be black. At 640x480 that point is (80, 240), left of the middle window that starts at 160 and
// clear of the corners. The patterned middle window gets no probe, as its colours change from cell
// to cell.
std::vector<Probe> DrawScene(TestScreen* screen, int width, int height, int seed) {
  constexpr int kSide = 32;
  const Probe corners[] = {{kSide / 2, kSide / 2, 0xFF0000},
                           {width - kSide / 2, kSide / 2, 0x0000FF},
                           {kSide / 2, height - kSide / 2, 0x00FF00},
                           {width - kSide / 2, height - kSide / 2, 0xFFFFFF}};
  std::vector<Probe> probes;
  for (const Probe& c : corners) {
    screen->AddWindow(c.x - kSide / 2, c.y - kSide / 2, kSide, kSide, c.rgb);
    probes.push_back(c);
  }
  XWindow middle = screen->AddWindow(width / 4, height / 4, width / 2, height / 2, 0xF0F0F0);
  screen->FillPattern(middle, width / 2, height / 2, seed);
  probes.push_back(Probe{width / 8, height / 2, 0x000000});
  return probes;
}

// --- SettingsFolder ---------------------------------------------------------------------------

SettingsFolder::SettingsFolder() {
  // A writable array, since mkdtemp puts the final name into it. If that fails, dir_ stays empty
  // and the destructor removes nothing.
  char tmpl[] = "/tmp/kse-encoder-real-XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    return;
  dir_ = tmpl;
  setenv("APPDATA", dir_.c_str(), 1);
  // No Client.ini beside this "executable": the folder is MavuActiveData.
  Win32Test_SetModulePath((dir_ + "/bin/host").c_str());
  EXPECT_EQ(system(("mkdir -p '" + dir_ + "/MavuActiveData' '" + dir_ + "/bin'").c_str()), 0);
}

SettingsFolder::~SettingsFolder() {
  Win32Test_SetModulePath(nullptr);
  if (!dir_.empty()) {
    EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
}

// Replaces the whole file, so settings of an earlier call do not linger. The stream closes on
// return, and the lines can then be read from disk.
void SettingsFolder::Write(const std::vector<std::string>& lines) {
  std::ofstream out(dir_ + "/MavuActiveData/client.ini");
  out << "[VideoRecord]\n";
  for (const std::string& line : lines)
    out << line << "\n";
}

}  // namespace kse::real_test
