// kelo-view: a viewer. Connects to kelo-share, binds the library's decoder to its own X11
// window, feeds it every packet and sends the decoder's key-frame requests back.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "library.h"
#include "png.h"
#include "stamp_code.h"
#include "viewer_messages.h"
#include "wire.h"

namespace kelo_host {
namespace {

struct Options {
  std::string connect = "127.0.0.1:7788";
  std::string library;
  std::string screenshot;
  double seconds = 0;  // 0: until the connection ends or the window closes
  int x = 0, y = 0, width = 1000, height = 700;
  int stamp_x = 8, stamp_y = 8;  // where the sender's content draws its time stamp
};

void PrintHelp() {
  printf(
      "usage: kelo-view [options]\n"
      "Shows the screen that a kelo-share sends.\n"
      "  --connect ADDR:PORT   the sender (default 127.0.0.1:7788)\n"
      "  --geometry WxH+X+Y    window size and place (default 1000x700+0+0); the window follows\n"
      "                        the picture's aspect ratio within this size\n"
      "  --seconds N           stop after N seconds (default: when the sender goes)\n"
      "  --screenshot FILE     write a PNG of the window just before stopping\n"
      "  --stamp X,Y           screen position of the content's time stamp (latency)\n"
      "  --library PATH        libKeloScreenEncode to load (default: beside the program)\n"
      "  --help                this text\n"
      "Keys: f fit, a actual size, s stretch, arrows scroll in actual size, q quits.\n");
}

int ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      PrintHelp();
      return 1;
    } else if (a == "--connect" && has_value) {
      o->connect = argv[++i];
    } else if (a == "--library" && has_value) {
      o->library = argv[++i];
    } else if (a == "--screenshot" && has_value) {
      o->screenshot = argv[++i];
    } else if (a == "--seconds" && has_value) {
      o->seconds = atof(argv[++i]);
      if (o->seconds <= 0) return fprintf(stderr, "kelo-view: --seconds takes a positive number\n"), 2;
    } else if (a == "--geometry" && has_value) {
      if (sscanf(argv[++i], "%dx%d+%d+%d", &o->width, &o->height, &o->x, &o->y) != 4 || o->width < 64 ||
          o->height < 64 || o->width > 8192 || o->height > 8192) {
        return fprintf(stderr, "kelo-view: --geometry takes WxH+X+Y\n"), 2;
      }
    } else if (a == "--stamp" && has_value) {
      if (sscanf(argv[++i], "%d,%d", &o->stamp_x, &o->stamp_y) != 2) {
        return fprintf(stderr, "kelo-view: --stamp takes X,Y\n"), 2;
      }
    } else {
      fprintf(stderr, "kelo-view: unknown option or missing value: %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  return 0;
}

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// A read-back of the window can race a resize and fail; that sample is skipped instead of
// Xlib's default of ending the program.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Sends the decoder's key-frame requests back to the sender. Called on the receiving thread.
class Callback : public IScreenBrowseCallback {
 public:
  explicit Callback(int fd) : fd_(fd) {}
  int SendToPeer(unsigned char* data, int length, int) override {
    if (data == nullptr || length <= 0) return 0;
    const auto message = EncodeMessage(kKindKeyFrameRequest, MonotonicMicros(), data,
                                       static_cast<uint32_t>(length));
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    return WriteAll(fd_, message.data(), message.size()) ? 1 : 0;
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  int fd_;
  std::mutex mutex_;
  int requests_ = 0;
};

struct Stats {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
  std::mutex mutex;
  std::vector<uint32_t> latencies_ms;  // guarded by mutex
};

// The placement of a picture of w x h in fit mode in a client area of cw x ch, computed the
// way the library places it.
struct Fit {
  float scale;
  int x, y;
};
Fit FitPlacement(int w, int h, int cw, int ch) {
  const float sx = static_cast<float>(cw * 1.0 / w);
  const float sy = static_cast<float>(ch * 1.0 / h);
  const float s = sy < sx ? sy : sx;
  const int dw = static_cast<int>(w * s), dh = static_cast<int>(h * s);
  return {s, (cw - dw) / 2, (ch - dh) / 2};
}

// Reads the sender's time stamp back from the viewer's window; false when it is not legible.
bool ReadStampFromWindow(Display* display, Window window, const Options& o, int pic_w, int pic_h,
                         int cw, int ch, uint32_t* millis) {
  if (pic_w <= 0 || pic_h <= 0 || cw <= 0 || ch <= 0) return false;
  const Fit fit = FitPlacement(pic_w, pic_h, cw, ch);
  const int y = fit.y + static_cast<int>((o.stamp_y + kStampBlockSize / 2) * fit.scale);
  const int x0 = fit.x + static_cast<int>(o.stamp_x * fit.scale);
  const int x1 = fit.x + static_cast<int>((o.stamp_x + kStampBlocks * kStampBlockSize) * fit.scale);
  if (y < 0 || y >= ch || x0 < 0 || x1 > cw || x1 <= x0) return false;
  XImage* image = XGetImage(display, window, x0, y, static_cast<unsigned>(x1 - x0), 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const bool ok = ReadStamp(
      [&](int i) {
        const int px = static_cast<int>((o.stamp_x + i * kStampBlockSize + kStampBlockSize / 2) * fit.scale) -
                       static_cast<int>(o.stamp_x * fit.scale);
        const unsigned long p = XGetPixel(image, std::min(px, image->width - 1), 0);
        const int luma = static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
        return luma > 128;
      },
      millis);
  XDestroyImage(image);
  return ok;
}

bool Screenshot(Display* display, Window window, const std::string& path) {
  XWindowAttributes wa;
  if (!XGetWindowAttributes(display, window, &wa)) return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(wa.width),
                            static_cast<unsigned>(wa.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  std::vector<uint8_t> rgb(static_cast<size_t>(wa.width) * wa.height * 3);
  for (int y = 0; y < wa.height; ++y) {
    for (int x = 0; x < wa.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      uint8_t* q = &rgb[(static_cast<size_t>(y) * wa.width + x) * 3];
      q[0] = static_cast<uint8_t>(p >> 16);
      q[1] = static_cast<uint8_t>(p >> 8);
      q[2] = static_cast<uint8_t>(p);
    }
  }
  XDestroyImage(image);
  return WritePng(path, wa.width, wa.height, rgb.data());
}

uint32_t MonotonicMillis() { return static_cast<uint32_t>(MonotonicMicros() / 1000); }


int Main(int argc, char** argv) {
  Options options;
  if (int r = ParseOptions(argc, argv, &options); r != 0) return r == 1 ? 0 : 2;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  XInitThreads();
  XSetErrorHandler(IgnoreXError);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    fprintf(stderr, "kelo-view: no display%s%s\n", getenv("DISPLAY") ? ": cannot open " : " (DISPLAY is not set)",
            getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return 1;
  }
  std::string error;
  const int fd = ConnectTcp(options.connect, &error);
  if (fd < 0) {
    fprintf(stderr, "kelo-view: %s\n", error.c_str());
    XCloseDisplay(display);
    return 1;
  }
  Library library;
  if (!LoadLibrary(options.library, &library, &error)) {
    fprintf(stderr, "kelo-view: %s\n", error.c_str());
    close(fd);
    XCloseDisplay(display);
    return 1;
  }

  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes = {};
  attributes.background_pixel = WhitePixel(display, screen);
  attributes.event_mask = KeyPressMask | StructureNotifyMask | ExposureMask;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), options.x, options.y, options.width, options.height,
                    0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  XStoreName(display, window, "kelo-view");
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  Atom wm_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &wm_delete, 1);
  XMapWindow(display, window);
  XMoveWindow(display, window, options.x, options.y);
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == MapNotify) break;
  }

  IScreenBrowseDecode* decoder = library.CreateScreenBrowseDecode();
  if (decoder == nullptr) {
    fprintf(stderr, "kelo-view: the library could not create its decoder\n");
    return 1;
  }
  Callback callback(fd);
  decoder->BeginBrowseDecode(reinterpret_cast<HWND>(window));
  decoder->SetBrowseCallback(&callback);

  std::atomic<int> pic_w{0}, pic_h{0}, client_w{options.width}, client_h{options.height};
  std::atomic<int> show_mode{SHOW_MODE_FIT};
  Stats stats;
  std::atomic<bool> connection_ended{false};
  std::string end_reason;

  std::thread receiver([&] {
    // Its own connection for reading the window back; Xlib connections are not shared.
    Display* probe = XOpenDisplay(nullptr);
    Message message;
    std::string why;
    while (!g_stop && ReadMessage(fd, &message, &why)) {
      if (message.kind != SCREEN_DATA_FRAME && message.kind != SCREEN_DATA_FORMAT &&
          message.kind != SCREEN_DATA_KEYFRAME) {
        continue;
      }
      decoder->InputBrowseData(message.payload.data(), static_cast<int>(message.payload.size()), message.kind);
      if (message.kind == SCREEN_DATA_FORMAT) continue;
      stats.frames++;
      stats.bytes += message.payload.size();
      uint32_t stamp;
      if (probe != nullptr && show_mode == SHOW_MODE_FIT &&
          ReadStampFromWindow(probe, window, options, pic_w, pic_h, client_w, client_h, &stamp)) {
        std::lock_guard<std::mutex> lock(stats.mutex);
        stats.latencies_ms.push_back(StampAge(stamp, MonotonicMillis()));
      }
    }
    end_reason = g_stop ? "stopped" : why;
    if (probe != nullptr) XCloseDisplay(probe);
    connection_ended = true;
  });

  const uint64_t start_us = MonotonicMicros();
  int offset_x = 0, offset_y = 0;
  bool closed = false;
  while (!g_stop && !connection_ended && !closed) {
    if (options.seconds > 0 && (MonotonicMicros() - start_us) / 1e6 >= options.seconds) break;
    pollfd p = {ConnectionNumber(display), POLLIN, 0};
    if (XPending(display) == 0) poll(&p, 1, 50);
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      int w = 0, h = 0;
      if (IsBrowsePicSize(display, e, &w, &h)) {
        pic_w = w;
        pic_h = h;
        // The window takes the picture's aspect ratio within the requested size.
        const Fit fit = FitPlacement(w, h, options.width, options.height);
        const int nw = std::max(64, static_cast<int>(w * fit.scale));
        const int nh = std::max(64, static_cast<int>(h * fit.scale));
        XResizeWindow(display, window, static_cast<unsigned>(nw), static_cast<unsigned>(nh));
        printf("kelo-view: picture %dx%d\n", w, h);
        fflush(stdout);
      } else if (e.type == ConfigureNotify) {
        client_w = e.xconfigure.width;
        client_h = e.xconfigure.height;
      } else if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == wm_delete) {
        closed = true;
      } else if (e.type == KeyPress) {
        const KeySym key = XLookupKeysym(&e.xkey, 0);
        const int step = 64;
        bool scrolled = false;
        if (key == XK_f) show_mode = SHOW_MODE_FIT, decoder->SetShowMode(SHOW_MODE_FIT);
        if (key == XK_a) show_mode = SHOW_MODE_ACTUAL, decoder->SetShowMode(SHOW_MODE_ACTUAL);
        if (key == XK_s) show_mode = SHOW_MODE_STRETCH, decoder->SetShowMode(SHOW_MODE_STRETCH);
        if (key == XK_q || key == XK_Escape) closed = true;
        if (key == XK_Left) offset_x -= step, scrolled = true;
        if (key == XK_Right) offset_x += step, scrolled = true;
        if (key == XK_Up) offset_y -= step, scrolled = true;
        if (key == XK_Down) offset_y += step, scrolled = true;
        if (scrolled) {
          // The decoder takes offsets as they are: keep them inside the picture.
          offset_x = std::clamp(offset_x, 0, std::max(0, pic_w - client_w));
          offset_y = std::clamp(offset_y, 0, std::max(0, pic_h - client_h));
          decoder->SetShowOffset(offset_x, offset_y, TRUE);
        }
      } else if (e.type == Expose && e.xexpose.count == 0) {
        decoder->SetShowOffset(offset_x, offset_y, TRUE);
      }
    }
  }

  if (!options.screenshot.empty()) {
    if (Screenshot(display, window, options.screenshot)) {
      printf("kelo-view: screenshot %s\n", options.screenshot.c_str());
    } else {
      fprintf(stderr, "kelo-view: could not write the screenshot %s\n", options.screenshot.c_str());
    }
  }
  g_stop = true;
  shutdown(fd, SHUT_RDWR);
  receiver.join();
  decoder->EndBrowseDecode();
  library.DestroyScreenBrowseDecode();
  close(fd);

  const double seconds = (MonotonicMicros() - start_us) / 1e6;
  std::vector<uint32_t> latencies;
  {
    std::lock_guard<std::mutex> lock(stats.mutex);
    latencies = stats.latencies_ms;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double q) {
    return latencies.empty() ? 0u : latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
  };
  const uint64_t frames = stats.frames.load();
  printf("kelo-view: %llu frames painted in %.1f s (%.1f frames/s), %.0f kbit/s, decode+paint %.1f ms/frame (cpu), "
         "%d key-frame requests, latency median %u ms p95 %u ms (%zu samples)%s%s\n",
         static_cast<unsigned long long>(frames), seconds, frames / seconds,
         stats.bytes * 8 / 1000.0 / seconds, frames > 0 ? CpuSeconds() * 1000 / frames : 0.0,
         callback.requests(), percentile(0.5), percentile(0.95),
         latencies.size(), connection_ended ? ", connection: " : "", connection_ended ? end_reason.c_str() : "");
  XCloseDisplay(display);
  return 0;
}

}  // namespace
}  // namespace kelo_host

int main(int argc, char** argv) { return kelo_host::Main(argc, argv); }
