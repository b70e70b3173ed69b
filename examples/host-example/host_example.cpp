// A complete small host: shares the desktop of DISPLAY and shows it in a window of its own,
// in one process. The encoder's packets go through an in-memory sink to the decoder, and the
// decoder's key-frame requests go back to the encoder; a real host carries both over its
// network instead. The window is on the shared desktop, so it shows itself, smaller and
// smaller.
//   host-example [SECONDS]   (default 3)
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "KeloScreenEncode/KeloScreenEncode.h"
#include "win32/user.h"

namespace {

// The encoder's sink. It is called on the encoder's own threads, sometimes two at once (a
// format packet from the capture thread while the encode thread sends a frame), and the
// packet memory is valid only during the call: it copies each packet into a queue.
class MemorySink : public IScreenDataTran {
 public:
  int SendScreenData(unsigned char* data, int length, int kind) override {
    if (data == nullptr || length <= 0)
      return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back({kind, std::vector<unsigned char>(data, data + length)});
    return 1;  // the encoder does not look at the result; 1 says the packet was taken
  }

  struct Packet {
    int kind;
    std::vector<unsigned char> bytes;
  };
  bool Take(Packet* packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packets_.empty())
      return false;
    *packet = std::move(packets_.front());
    packets_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<Packet> packets_;  // guarded by mutex_
};

// The decoder's callback. SendToPeer comes on the thread of InputBrowseData with the 5-byte
// key-frame request; a real host sends those bytes to the sender, whose host then calls
// ResetEncoder. Here the request only marks that a reset is due.
class KeyFrameRequests : public IScreenBrowseCallback {
 public:
  int SendToPeer(unsigned char* data, int length, int) override {
    if (data == nullptr || length <= 0)
      return 0;
    pending_ = true;
    return 1;  // the decoder does not look at the result either
  }
  bool TakePending() { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_{false};
};

double Seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const double run_for = argc > 1 ? atof(argv[1]) : 3.0;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    fprintf(stderr, "host-example: no display (DISPLAY)\n");
    return 1;
  }
  // The viewing window: the decoder paints into it and tells it every new picture size as
  // a ClientMessage of the atom _KSE_WIN32_MESSAGE (l[0] the message, l[1] and l[2] the size).
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 480, 270, 0,
                                            0, WhitePixel(display, DefaultScreen(display)));
  XSelectInput(display, window, StructureNotifyMask | ExposureMask);
  XStoreName(display, window, "host-example");
  XMapWindow(display, window);
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == MapNotify)
      break;
  }
  const Atom message_atom = XInternAtom(display, KSE_WIN32_MESSAGE_ATOM, False);

  IScreenShareEncode* encoder = CreateScreenShareEncode();
  IScreenBrowseDecode* decoder = CreateScreenBrowseDecode();
  if (encoder == nullptr || decoder == nullptr) {
    fprintf(stderr, "host-example: the library could not create its objects\n");
    return 1;
  }
  MemorySink sink;
  KeyFrameRequests requests;
  decoder->BeginBrowseDecode(reinterpret_cast<HWND>(window));
  decoder->SetBrowseCallback(&requests);

  // The sender: the sink first, then the share (3: the whole desktop; Q 37; 10 frames per
  // second), the codec set-up, and the start of the paused share.
  encoder->SetDataTran(&sink);
  if (!encoder->StartEncode(3, 37, 10, 0, nullptr)) {
    fprintf(stderr, "host-example: the share did not start\n");
    DestroyScreenBrowseDecode();
    DestroyScreenShareEncode();
    return 1;
  }
  encoder->UpdateDesktopFormat(0, 0);
  encoder->EnableEncode(true);
  // A viewer has joined: it needs a key frame with its format packet, which ResetEncoder
  // brings at once, also on a still screen. A real sender does the same for every viewer
  // that joins or asks, at most a few times a second for all of them together.
  encoder->ResetEncoder();

  int width = 0, height = 0, frames = 0, key_frames = 0, resets = 0;
  const double end = Seconds() + run_for;
  while (Seconds() < end) {
    MemorySink::Packet packet;
    while (sink.Take(&packet)) {
      frames += packet.kind != SCREEN_DATA_FORMAT ? 1 : 0;
      key_frames += packet.kind == SCREEN_DATA_KEYFRAME ? 1 : 0;
      decoder->InputBrowseData(packet.bytes.data(), static_cast<int>(packet.bytes.size()), 0);
    }
    // Encoder operations come one at a time, from this thread.
    if (requests.TakePending()) {
      encoder->ResetEncoder();
      ++resets;
    }
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type == ClientMessage && e.xclient.message_type == message_atom &&
          static_cast<unsigned long>(e.xclient.data.l[0]) == WM_BROWSE_PICSIZE) {
        width = static_cast<int>(e.xclient.data.l[1]);
        height = static_cast<int>(e.xclient.data.l[2]);
      }
    }
    pollfd p = {ConnectionNumber(display), POLLIN, 0};
    poll(&p, 1, 10);
  }

  // Teardown: EndEncode first (it waits for the sink calls in progress; none come after
  // it), then the decoder, then the two objects; the sink and the window last.
  encoder->EndEncode();
  decoder->EndBrowseDecode();
  DestroyScreenShareEncode();
  DestroyScreenBrowseDecode();
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  printf(
      "host-example: picture %dx%d, %d frames (%d key frames) shared and shown, %d resets asked\n",
      width, height, frames, key_frames, resets);
  return width > 0 && key_frames > 0 ? 0 : 1;
}
