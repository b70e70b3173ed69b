// kelo-share: a sender. Shares the desktop (or the windows of one process) through the
// library's encoder and sends every packet over TCP to each connected viewer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "library.h"
#include "wire.h"

namespace kelo_host {
namespace {

constexpr size_t kMaxQueuedPackets = 120;

struct Options {
  unsigned long pid = 0;
  int fps = 5;
  int q = 37;
  std::string listen = "127.0.0.1:7788";
  std::string library;
  int stats_seconds = 5;
};

void PrintHelp() {
  printf(
      "usage: kelo-share [options]\n"
      "Shares the desktop, or the windows of one process, with every viewer that connects.\n"
      "  --pid PID          share only the windows of process PID (default: the desktop)\n"
      "  --fps N            frames per second (default 5)\n"
      "  --q N              quality value Q (default 37)\n"
      "  --listen ADDR:PORT where viewers connect (default 127.0.0.1:7788, loopback only)\n"
      "  --stats N          seconds between stats lines (default 5)\n"
      "  --library PATH     libKeloScreenEncode to load (default: beside the program)\n"
      "  --help             this text\n");
}

bool ParseInt(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// 0: parsed; 1: --help; 2: bad usage (message printed).
int ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "kelo-share: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    long n = 0;
    if (a == "--help" || a == "-h") {
      PrintHelp();
      return 1;
    } else if (a == "--pid") {
      const char* v = value("--pid");
      if (v == nullptr || !ParseInt(v, 1, 0x7FFFFFFF, &n)) return fprintf(stderr, "kelo-share: bad --pid\n"), 2;
      o->pid = static_cast<unsigned long>(n);
    } else if (a == "--fps") {
      const char* v = value("--fps");
      if (v == nullptr || !ParseInt(v, 1, 60, &n)) return fprintf(stderr, "kelo-share: --fps takes 1 to 60\n"), 2;
      o->fps = static_cast<int>(n);
    } else if (a == "--q") {
      const char* v = value("--q");
      if (v == nullptr || !ParseInt(v, 0, 100, &n)) return fprintf(stderr, "kelo-share: --q takes 0 to 100\n"), 2;
      o->q = static_cast<int>(n);
    } else if (a == "--stats") {
      const char* v = value("--stats");
      if (v == nullptr || !ParseInt(v, 1, 3600, &n)) return fprintf(stderr, "kelo-share: bad --stats\n"), 2;
      o->stats_seconds = static_cast<int>(n);
    } else if (a == "--listen") {
      const char* v = value("--listen");
      if (v == nullptr) return 2;
      o->listen = v;
    } else if (a == "--library") {
      const char* v = value("--library");
      if (v == nullptr) return 2;
      o->library = v;
    } else {
      fprintf(stderr, "kelo-share: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  return 0;
}

// The top-level window of a process, found by _NET_WM_PID (0 when none).
unsigned long FindWindowOfProcess(unsigned long pid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  unsigned long found = 0;
  if (net_wm_pid != None) {
    std::vector<Window> pending = {DefaultRootWindow(display)};
    while (!pending.empty() && found == 0) {
      const Window w = pending.back();
      pending.pop_back();
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                             &count, &after, &data) == Success &&
          data != nullptr && count == 1 && format == 32) {
        if (*reinterpret_cast<unsigned long*>(data) == pid) found = w;
      }
      if (data != nullptr) XFree(data);
      Window root, parent, *children = nullptr;
      unsigned int n = 0;
      if (found == 0 && XQueryTree(display, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) pending.push_back(children[i]);
        if (children != nullptr) XFree(children);
      }
    }
  }
  XCloseDisplay(display);
  return found;
}

// One connected viewer: a writer thread drains its queue; a reader thread takes its
// key-frame requests.
struct Viewer {
  int fd = -1;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<std::vector<uint8_t>>> queue;  // guarded by mutex
  bool waiting_for_key_frame = true;                          // guarded by mutex
  std::atomic<bool> gone{false};
  std::thread writer;
  std::thread reader;
};

class Sender : public IScreenDataTran {
 public:
  int SendScreenData(unsigned char* data, int length, int kind) override {
    if (data == nullptr || length <= 0) return 0;
    auto message = std::make_shared<std::vector<uint8_t>>(
        EncodeMessage(static_cast<uint8_t>(kind), MonotonicMicros(), data, static_cast<uint32_t>(length)));
    frames_ += kind != SCREEN_DATA_FORMAT ? 1 : 0;
    bytes_ += static_cast<uint64_t>(length);
    std::lock_guard<std::mutex> lock(viewers_mutex_);
    for (auto& viewer : viewers_) Enqueue(*viewer, kind, message);
    return 1;
  }

  void Add(std::unique_ptr<Viewer> viewer) {
    std::lock_guard<std::mutex> lock(viewers_mutex_);
    viewers_.push_back(std::move(viewer));
  }

  // Joins and drops viewers whose connection has ended.
  void Reap() {
    std::list<std::unique_ptr<Viewer>> gone;
    {
      std::lock_guard<std::mutex> lock(viewers_mutex_);
      for (auto it = viewers_.begin(); it != viewers_.end();) {
        if ((*it)->gone) {
          gone.push_back(std::move(*it));
          it = viewers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& v : gone) Close(*v);
  }

  void CloseAll() {
    std::list<std::unique_ptr<Viewer>> all;
    {
      std::lock_guard<std::mutex> lock(viewers_mutex_);
      all.swap(viewers_);
    }
    for (auto& v : all) Close(*v);
  }

  size_t ViewerCount() {
    std::lock_guard<std::mutex> lock(viewers_mutex_);
    return viewers_.size();
  }

  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> bytes_{0};

 private:
  // A viewer starts at a format packet (which always precedes a key frame); a viewer that
  // falls behind drops its backlog and waits for the next one.
  void Enqueue(Viewer& viewer, int kind, const std::shared_ptr<std::vector<uint8_t>>& message) {
    std::lock_guard<std::mutex> lock(viewer.mutex);
    if (viewer.waiting_for_key_frame) {
      if (kind != SCREEN_DATA_FORMAT) return;
      viewer.waiting_for_key_frame = false;
    }
    if (viewer.queue.size() >= kMaxQueuedPackets) {
      viewer.queue.clear();
      viewer.waiting_for_key_frame = kind != SCREEN_DATA_FORMAT;
      if (viewer.waiting_for_key_frame) return;
    }
    viewer.queue.push_back(message);
    viewer.wake.notify_one();
  }

  static void Close(Viewer& viewer) {
    viewer.gone = true;
    shutdown(viewer.fd, SHUT_RDWR);
    viewer.wake.notify_all();
    if (viewer.writer.joinable()) viewer.writer.join();
    if (viewer.reader.joinable()) viewer.reader.join();
    close(viewer.fd);
  }

  std::mutex viewers_mutex_;
  std::list<std::unique_ptr<Viewer>> viewers_;  // guarded by viewers_mutex_
};

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }


// Key frames are forced from one place, so requests of several viewers coalesce.
std::atomic<bool> g_reset_requested{false};

void RunViewer(Viewer* viewer) {
  viewer->writer = std::thread([viewer] {
    for (;;) {
      std::shared_ptr<std::vector<uint8_t>> message;
      {
        std::unique_lock<std::mutex> lock(viewer->mutex);
        viewer->wake.wait(lock, [&] { return viewer->gone || !viewer->queue.empty(); });
        if (viewer->gone) return;
        message = viewer->queue.front();
        viewer->queue.pop_front();
      }
      if (!WriteAll(viewer->fd, message->data(), message->size())) {
        viewer->gone = true;
        return;
      }
    }
  });
  viewer->reader = std::thread([viewer] {
    Message message;
    std::string error;
    while (ReadMessage(viewer->fd, &message, &error)) {
      if (message.kind == kKindKeyFrameRequest) g_reset_requested = true;
    }
    if (!viewer->gone) fprintf(stderr, "kelo-share: viewer left (%s)\n", error.c_str());
    viewer->gone = true;
    viewer->wake.notify_all();
  });
}

int Main(int argc, char** argv) {
  Options options;
  if (int r = ParseOptions(argc, argv, &options); r != 0) return r == 1 ? 0 : 2;

  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  if (getenv("DISPLAY") == nullptr || getenv("DISPLAY")[0] == '\0') {
    fprintf(stderr, "kelo-share: no display (DISPLAY is not set)\n");
    return 1;
  }
  Display* probe = XOpenDisplay(nullptr);
  if (probe == nullptr) {
    fprintf(stderr, "kelo-share: no display: cannot open %s\n", getenv("DISPLAY"));
    return 1;
  }
  XCloseDisplay(probe);

  std::string error;
  const int listener = ListenTcp(options.listen, &error);
  if (listener < 0) {
    fprintf(stderr, "kelo-share: %s\n", error.c_str());
    return 1;
  }

  Library library;
  if (!LoadLibrary(options.library, &library, &error)) {
    fprintf(stderr, "kelo-share: %s\n", error.c_str());
    return 1;
  }
  IScreenShareEncode* encoder = library.CreateScreenShareEncode();
  if (encoder == nullptr) {
    fprintf(stderr, "kelo-share: the library could not create its encoder\n");
    return 1;
  }

  Sender sender;
  encoder->SetDataTran(&sender);
  const int share_mode = options.pid != 0 ? 1 : 3;
  if (options.pid != 0) {
    const unsigned long window = FindWindowOfProcess(options.pid);
    if (window == 0) fprintf(stderr, "kelo-share: process %lu has no window yet\n", options.pid);
    encoder->AddShareProcess(static_cast<DWORD>(options.pid), reinterpret_cast<HWND>(window));
  }
  if (!encoder->StartEncode(share_mode, options.q, options.fps, 0, nullptr)) {
    fprintf(stderr, "kelo-share: the share did not start (see the library's log)\n");
    library.DestroyScreenShareEncode();
    return 1;
  }
  if (options.pid != 0) {
    // The legacy path forgets processes added before the start.
    encoder->AddShareProcess(static_cast<DWORD>(options.pid),
                             reinterpret_cast<HWND>(FindWindowOfProcess(options.pid)));
  }
  encoder->UpdateDesktopFormat(0, 0);
  encoder->EnableEncode(true);
  printf("kelo-share: sharing %s on %s, listening on %s\n",
         options.pid != 0 ? ("process " + std::to_string(options.pid)).c_str() : "the desktop",
         getenv("DISPLAY"), options.listen.c_str());
  fflush(stdout);

  uint64_t last_stats_us = MonotonicMicros();
  uint64_t last_frames = 0, last_bytes = 0;
  double last_cpu = CpuSeconds();
  while (!g_stop) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto viewer = std::make_unique<Viewer>();
        viewer->fd = fd;
        RunViewer(viewer.get());
        sender.Add(std::move(viewer));
        g_reset_requested = true;  // the new viewer starts at a fresh key frame
        printf("kelo-share: viewer connected\n");
        fflush(stdout);
      }
    }
    if (g_reset_requested.exchange(false)) encoder->ResetEncoder();
    sender.Reap();

    const uint64_t now = MonotonicMicros();
    if (now - last_stats_us >= static_cast<uint64_t>(options.stats_seconds) * 1000000u) {
      const double seconds = (now - last_stats_us) / 1e6;
      const uint64_t frames = sender.frames_, bytes = sender.bytes_;
      const double cpu = CpuSeconds();
      const double fps = (frames - last_frames) / seconds;
      const double kbps = (bytes - last_bytes) * 8 / 1000.0 / seconds;
      const double cpu_ms = frames > last_frames ? (cpu - last_cpu) * 1000 / (frames - last_frames) : 0;
      printf("kelo-share: %.1f frames/s, %.0f kbit/s, encode %.1f ms/frame (cpu), viewers %zu\n", fps,
             kbps, cpu_ms, sender.ViewerCount());
      fflush(stdout);
      last_stats_us = now;
      last_frames = frames;
      last_bytes = bytes;
      last_cpu = cpu;
    }
  }

  encoder->EndEncode();
  library.DestroyScreenShareEncode();
  sender.CloseAll();
  close(listener);
  printf("kelo-share: stopped after %llu frames\n", static_cast<unsigned long long>(sender.frames_.load()));
  return 0;
}

}  // namespace
}  // namespace kelo_host

int main(int argc, char** argv) { return kelo_host::Main(argc, argv); }
