// kelo-content: a window with moving and scrolling content for the demo and the tests:
// lines of text that scroll, a box that travels, and a visible time stamp at (8, 8).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "content/stamp_code.h"
#include "system/clock.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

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

}  // namespace

int main(int argc, char** argv) {
  int x = 0, y = 0, width = 960, height = 1040, fps = 30;
  bool still = false;  // the same picture every time: for comparisons
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      printf(
          "usage: kelo-content [--geometry WxH+X+Y] [--fps N] [--still]\n"
          "A window with scrolling text, a moving box and a time stamp, until killed.\n"
          "--still draws the same picture every time (no motion, stamp 0).\n");
      return 0;
    } else if (a == "--geometry" && i + 1 < argc) {
      if (sscanf(argv[++i], "%dx%d+%d+%d", &width, &height, &x, &y) != 4 || width < 600 ||
          height < 200) {
        fprintf(stderr, "kelo-content: --geometry takes WxH+X+Y (at least 600x200)\n");
        return 2;
      }
    } else if (a == "--still") {
      still = true;
    } else if (a == "--fps" && i + 1 < argc) {
      fps = atoi(argv[++i]);
      if (fps < 1 || fps > 120)
        fps = 30;
    } else {
      fprintf(stderr, "kelo-content: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    fprintf(stderr, "kelo-content: no display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes = {};
  attributes.background_pixel = WhitePixel(display, screen);
  attributes.override_redirect = False;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), x, y, width, height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWBackPixel, &attributes);
  XStoreName(display, window, "kelo-content");
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSizeHints hints = {};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(display, window, &hints);
  XMapWindow(display, window);
  XMoveWindow(display, window, x, y);

  const Pixmap back = XCreatePixmap(display, window, width, height, DefaultDepth(display, screen));
  GC gc = XCreateGC(display, window, 0, nullptr);
  XFontStruct* font = XLoadQueryFont(display, "fixed");
  if (font != nullptr)
    XSetFont(display, gc, font->fid);
  const int line_height = font != nullptr ? font->ascent + font->descent + 2 : 14;

  const unsigned long white = WhitePixel(display, screen), black = BlackPixel(display, screen);
  unsigned frame = 0;
  while (!g_stop) {
    // Everything is drawn into a back pixmap and copied at once, so no capture sees half a frame.
    XSetForeground(display, gc, white);
    XFillRectangle(display, back, gc, 0, 0, width, height);
    XSetForeground(display, gc, black);
    const int first = static_cast<int>(frame * 3);
    for (int row = 0, top = 56; top < height - 40; ++row, top += line_height) {
      const std::string line = TextLine(static_cast<unsigned>(first + row));
      XDrawString(display, back, gc, 12, top, line.c_str(), static_cast<int>(line.size()));
    }
    const int box = 120;
    const int bx = static_cast<int>((frame * 7) % static_cast<unsigned>(width - box));
    XSetForeground(display, gc, 0x2060D0);
    XFillRectangle(display, back, gc, bx, height - box - 10, box, box);

    const uint32_t word =
        kelo_host::StampWord(still ? 0 : static_cast<uint32_t>(kelo_host::NowMs()));
    XSetForeground(display, gc, black);
    XFillRectangle(display, back, gc, 0, 0, width, 40);
    XSetForeground(display, gc, white);
    for (int i = 0; i < kelo_host::kStampBlocks; ++i) {
      if (word & (1u << i)) {
        XFillRectangle(display, back, gc, 8 + i * kelo_host::kStampBlockSize, 8,
                       kelo_host::kStampBlockSize, kelo_host::kStampBlockSize);
      }
    }
    XCopyArea(display, back, window, gc, 0, 0, width, height, 0, 0);
    XFlush(display);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (!still)
      ++frame;
    usleep(1000000 / fps);
  }
  XCloseDisplay(display);
  return 0;
}
