// kelo-content: a window with moving and scrolling content for the demo and the tests:
// lines of text that scroll, a box that travels, and a visible time stamp at (8, 8).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "content/stamp_code.h"
#include "system/clock.h"

namespace {

constexpr int kStampX = 8, kStampY = 8;
constexpr int kStampBandHeight = 40;
constexpr int kBoxSide = 120;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

struct Options {
  int x = 0, y = 0, width = 960, height = 1040, fps = 30;
  bool still = false;  // the same picture every time: for comparisons
};

// The window, and the back pixmap that every frame is drawn into.
struct Canvas {
  Display* display = nullptr;
  Window window = 0;
  Pixmap back = 0;
  GC gc = nullptr;
  int line_height = 14;
  unsigned long white = 0, black = 0;
};

const char* const kWords[] = {"share",  "screen", "frame",  "packet", "decode", "paint",  "viewer",
                              "sender", "pixel",  "stream", "key",    "format", "window", "cursor"};

std::string TextLine(unsigned n) {
  std::string line = std::to_string(n) + ": ";
  unsigned x = n * 2654435761u;
  while (line.size() < 90) {
    line += kWords[x % (sizeof(kWords) / sizeof(kWords[0]))];
    line += ' ';
    x = x * 1103515245u + 12345u;
  }
  return line;
}

// True to run; otherwise *exit_code says how to end (--help, or a line on stderr).
bool ParseOptions(int argc, char** argv, Options* o, int* exit_code) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      printf(
          "usage: kelo-content [--geometry WxH+X+Y] [--fps N] [--still]\n"
          "A window with scrolling text, a moving box and a time stamp, until killed.\n"
          "--still draws the same picture every time (no motion, stamp 0).\n");
      *exit_code = 0;
      return false;
    } else if (a == "--geometry" && i + 1 < argc) {
      if (sscanf(argv[++i], "%dx%d+%d+%d", &o->width, &o->height, &o->x, &o->y) != 4 ||
          o->width < 600 || o->height < 200) {
        fprintf(stderr, "kelo-content: --geometry takes WxH+X+Y (at least 600x200)\n");
        *exit_code = 2;
        return false;
      }
    } else if (a == "--still") {
      o->still = true;
    } else if (a == "--fps" && i + 1 < argc) {
      o->fps = atoi(argv[++i]);
      if (o->fps < 1 || o->fps > 120)
        o->fps = 30;
    } else {
      fprintf(stderr, "kelo-content: unknown option %s\n", a.c_str());
      *exit_code = 2;
      return false;
    }
  }
  return true;
}

// Opens the display and maps the window (named, with _NET_WM_PID, at its place). False
// without a display.
bool OpenCanvas(const Options& o, Canvas* c) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return false;
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes = {};
  attributes.background_pixel = WhitePixel(display, screen);
  attributes.override_redirect = False;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), o.x, o.y, o.width, o.height, 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
  XStoreName(display, window, "kelo-content");
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSizeHints hints = {};
  hints.flags = USPosition | USSize;
  hints.x = o.x;
  hints.y = o.y;
  XSetWMNormalHints(display, window, &hints);
  XMapWindow(display, window);
  XMoveWindow(display, window, o.x, o.y);

  c->display = display;
  c->window = window;
  c->back = XCreatePixmap(display, window, o.width, o.height, DefaultDepth(display, screen));
  c->gc = XCreateGC(display, window, 0, nullptr);
  XFontStruct* font = XLoadQueryFont(display, "fixed");
  if (font != nullptr)
    XSetFont(display, c->gc, font->fid);
  c->line_height = font != nullptr ? font->ascent + font->descent + 2 : 14;
  c->white = WhitePixel(display, screen);
  c->black = BlackPixel(display, screen);
  return true;
}

// The band at the top with the time stamp: a white block for each set bit of its word.
void DrawStamp(const Canvas& c, const Options& o, uint32_t word) {
  XSetForeground(c.display, c.gc, c.black);
  XFillRectangle(c.display, c.back, c.gc, 0, 0, o.width, kStampBandHeight);
  XSetForeground(c.display, c.gc, c.white);
  for (int i = 0; i < kelo_host::kStampBlocks; ++i) {
    if (word & (1u << i)) {
      XFillRectangle(c.display, c.back, c.gc, kStampX + i * kelo_host::kStampBlockSize, kStampY,
                     kelo_host::kStampBlockSize, kelo_host::kStampBlockSize);
    }
  }
}

// One frame: drawn into the back pixmap and copied at once, so no capture sees half a frame.
void DrawFrame(const Canvas& c, const Options& o, unsigned frame) {
  XSetForeground(c.display, c.gc, c.white);
  XFillRectangle(c.display, c.back, c.gc, 0, 0, o.width, o.height);
  XSetForeground(c.display, c.gc, c.black);
  const int first = static_cast<int>(frame * 3);
  for (int row = 0, top = 56; top < o.height - 40; ++row, top += c.line_height) {
    const std::string line = TextLine(static_cast<unsigned>(first + row));
    XDrawString(c.display, c.back, c.gc, 12, top, line.c_str(), static_cast<int>(line.size()));
  }
  const int bx = static_cast<int>((frame * 7) % static_cast<unsigned>(o.width - kBoxSide));
  XSetForeground(c.display, c.gc, 0x2060D0);
  XFillRectangle(c.display, c.back, c.gc, bx, o.height - kBoxSide - 10, kBoxSide, kBoxSide);
  DrawStamp(c, o, kelo_host::StampWord(o.still ? 0 : static_cast<uint32_t>(kelo_host::NowMs())));
  XCopyArea(c.display, c.back, c.window, c.gc, 0, 0, o.width, o.height, 0, 0);
  XFlush(c.display);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int exit_code = 0;
  if (!ParseOptions(argc, argv, &options, &exit_code))
    return exit_code;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  Canvas canvas;
  if (!OpenCanvas(options, &canvas)) {
    fprintf(stderr, "kelo-content: no display\n");
    return 1;
  }
  unsigned frame = 0;
  while (!g_stop) {
    DrawFrame(canvas, options, frame);
    while (XPending(canvas.display) > 0) {
      XEvent event;
      XNextEvent(canvas.display, &event);
    }
    if (!options.still)
      ++frame;
    usleep(1000000 / options.fps);
  }
  XCloseDisplay(canvas.display);
  return 0;
}
