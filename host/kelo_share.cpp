// kelo-share: a sender. Shares the desktop (or the windows of one process) through the
// library's encoder and sends every packet over TCP to each viewer that has joined.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <gnutls/gnutls.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "key_frame_gate.h"
#include "library.h"
#include "link.h"
#include "net.h"
#include "options.h"
#include "publish_sink.h"
#include "rtp_publisher.h"
#include "viewer_hub.h"
#include "wire.h"

namespace kelo_host {
namespace {

// At most this many encoder resets per second, whatever the viewers ask.
constexpr uint64_t kMinKeyFrameIntervalUs = 500 * 1000;
constexpr int kListenBacklog = 64;
constexpr int kKeepAliveMs = 2000;
// Back-off of accept after a failure such as the file limit: doubles up to the maximum.
constexpr int kAcceptBackoffFirstMs = 50;
constexpr int kAcceptBackoffMaxMs = 1000;
constexpr int kTickMs = 100;
constexpr int kNoListener = -1;

// The defaults stand for options that are not given. An empty string means that the feature was
// not asked for; for library it leaves the choice of path to OpenLibrary.
struct Options {
  unsigned long pid = 0;
  int fps = 5;
  int q = 37;
  std::string listen = "127.0.0.1:7788";  // "off": no TCP viewers
  std::string publish;                    // HOST:PORT of a media server's RTP input
  std::string publish_key_file;           // its SRTP key
  std::string secret_file;
  std::string library;
  int stats_seconds = 5;
  int max_viewers = 8;
  bool no_cursor = false;
};

void PrintHelp() {
  printf(
      "usage: kelo-share [options]\n"
      "Shares the desktop of DISPLAY, or the windows of one process, with every kelo-view that\n"
      "connects. Captures and encodes only while at least one viewer watches.\n"
      "  --pid PID            share only the windows of process PID (default: the desktop)\n"
      "  --fps N              frames per second, 1 to 60 (default 5)\n"
      "  --q N                quality value 0 to 100 (default 37); counts only when the\n"
      "                       library's settings choose constant-QP coding\n"
      "                       (screenCapHDEncMode=1 in client.ini): QP = Q - 11, lower is\n"
      "                       better and larger. In the default bit-rate mode it is ignored.\n"
      "  --listen ADDR:PORT   where viewers connect (default 127.0.0.1:7788); a host name,\n"
      "                       an IPv4 address or [IPv6]:PORT. Beyond loopback needs\n"
      "                       --secret-file.\n"
      "  --listen off         no TCP viewers (with --publish)\n"
      "  --publish HOST:PORT  also send the stream as RTP (H.264, packetization mode 1,\n"
      "                       payload type 96) to a media server such as Janus: RTP to\n"
      "                       PORT, RTCP to PORT+1, where its viewers' key-frame requests\n"
      "                       come back. Captures and encodes all the time while it\n"
      "                       publishes (the server, not the sender, knows its viewers)\n"
      "  --publish-key FILE   SRTP for --publish, with the key in FILE (base64 of 30 bytes,\n"
      "                       a file only its owner can read; scripts/janus-config writes\n"
      "                       it and the server's side). Needed beyond loopback\n"
      "  --secret-file FILE   authenticate and encrypt every connection (TLS 1.3 with this\n"
      "                       pre-shared secret: 16 to 4096 bytes, a file only its owner can\n"
      "                       read); viewers need the same secret\n"
      "  --max-viewers N      viewers served at once, 1 to 64 (default 8)\n"
      "  --no-cursor          leave the mouse cursor out of the pictures\n"
      "  --stats N            seconds between stats lines, 1 to 3600 (default 5)\n"
      "  --library PATH       libKeloScreenEncode to load (default: beside the program)\n"
      "  --version            the version\n"
      "  --help               this text\n");
}

// 0: parsed; 1: --help or --version done; 2: bad usage (one line printed).
int ParseOptions(int argc, char** argv, Options* o) {
  enum {
    kPid = 1,
    kFps,
    kQ,
    kListen,
    kPublish,
    kPublishKey,
    kSecret,
    kMaxViewers,
    kNoCursor,
    kStats,
    kLibrary,
    kVersion
  };
  static const option kOptions[] = {
      {"pid", required_argument, nullptr, kPid},
      {"fps", required_argument, nullptr, kFps},
      {"q", required_argument, nullptr, kQ},
      {"listen", required_argument, nullptr, kListen},
      {"publish", required_argument, nullptr, kPublish},
      {"publish-key", required_argument, nullptr, kPublishKey},
      {"secret-file", required_argument, nullptr, kSecret},
      {"max-viewers", required_argument, nullptr, kMaxViewers},
      {"no-cursor", no_argument, nullptr, kNoCursor},
      {"stats", required_argument, nullptr, kStats},
      {"library", required_argument, nullptr, kLibrary},
      {"version", no_argument, nullptr, kVersion},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  optind = 1;
  for (;;) {
    const int previous = optind;
    const int c = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (c == -1)
      break;
    const char* name = argv[previous];
    long n = 0;
    auto bad = [&](const char* what) {
      fprintf(stderr, "kelo-share: %s\n", what);
      return 2;
    };
    switch (c) {
      case 'h':
        PrintHelp();
        return 1;
      case kVersion:
        printf("kelo-share (KeloScreenEncode) %s\n", KELO_VERSION);
        return 1;
      case kPid:
        if (!ParseLong(optarg, 1, 0x7FFFFFFF, &n))
          return bad("--pid takes a process id");
        o->pid = static_cast<unsigned long>(n);
        break;
      case kFps:
        if (!ParseLong(optarg, 1, 60, &n))
          return bad("--fps takes 1 to 60");
        o->fps = static_cast<int>(n);
        break;
      case kQ:
        if (!ParseLong(optarg, 0, 100, &n))
          return bad("--q takes 0 to 100");
        o->q = static_cast<int>(n);
        break;
      case kMaxViewers:
        if (!ParseLong(optarg, 1, 64, &n))
          return bad("--max-viewers takes 1 to 64");
        o->max_viewers = static_cast<int>(n);
        break;
      case kStats:
        if (!ParseLong(optarg, 1, 3600, &n))
          return bad("--stats takes 1 to 3600");
        o->stats_seconds = static_cast<int>(n);
        break;
      case kListen:
        o->listen = optarg;
        break;
      case kPublish:
        o->publish = optarg;
        break;
      case kPublishKey:
        o->publish_key_file = optarg;
        break;
      case kSecret:
        o->secret_file = optarg;
        break;
      case kLibrary:
        o->library = optarg;
        break;
      case kNoCursor:
        o->no_cursor = true;
        break;
      case ':':
        fprintf(stderr, "kelo-share: %s needs a value\n", name);
        return 2;
      default:
        fprintf(stderr, "kelo-share: unknown option %s (see --help)\n", name);
        return 2;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "kelo-share: unexpected argument %s (see --help)\n", argv[optind]);
    return 2;
  }
  if (o->listen == "off" && o->publish.empty()) {
    fprintf(stderr, "kelo-share: --listen off needs --publish (nobody could watch)\n");
    return 2;
  }
  return 0;
}

// Closes a socket (when there is one) on every way out of a scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0)
      close(fd);
  }
};

// The RTP publisher of --publish, or null with a one-line reason.
// The SRTP key of --publish-key: the base64 text of its 30 bytes (as Janus's srtpcrypto
// holds it), in a file that only its owner can read.
bool LoadSrtpKey(const std::string& path, std::string* key, std::string* error) {
  Secret text;
  if (!text.Load(path, error))
    return false;
  gnutls_datum_t in = {reinterpret_cast<unsigned char*>(const_cast<char*>(text.bytes().data())),
                       static_cast<unsigned>(text.bytes().size())};
  gnutls_datum_t out = {nullptr, 0};
  const bool ok = gnutls_base64_decode2(&in, &out) == GNUTLS_E_SUCCESS &&
                  out.size == RtpPublisher::kSrtpKeyBytes;
  if (ok)
    key->assign(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  if (!ok)
    *error = "the key in " + path + " is not the base64 of 30 bytes (scripts/janus-config " +
             "writes one)";
  return ok;
}

// The RTP publisher of --publish (SRTP with the key of --publish-key), or null with a
// one-line reason.
std::unique_ptr<RtpPublisher> OpenPublisher(const Options& options, std::string* error) {
  Endpoint endpoint;
  if (!ParseEndpoint(options.publish, &endpoint, error))
    return nullptr;
  std::string key;
  if (!options.publish_key_file.empty() && !LoadSrtpKey(options.publish_key_file, &key, error))
    return nullptr;
  const int port = std::stoi(endpoint.port);
  // The stream's parameter sets carry the picture size; the muxer only wants one to start.
  auto publisher = RtpPublisher::Open(endpoint.host, port, 0, 0, key, error);
  if (publisher != nullptr && key.empty() && !publisher->loopback()) {
    *error =
        "can be reached from other machines: give --publish-key FILE so that only the "
        "media server sees the screen and only the sender feeds it";
    return nullptr;
  }
  return publisher;
}

// The top-level window of a process, found by _NET_WM_PID (0 when none).
unsigned long FindWindowOfProcess(unsigned long pid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return 0;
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
        if (*reinterpret_cast<unsigned long*>(data) == pid)
          found = w;
      }
      if (data != nullptr)
        XFree(data);
      Window root, parent, *children = nullptr;
      unsigned int n = 0;
      if (found == 0 && XQueryTree(display, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i)
          pending.push_back(children[i]);
        if (children != nullptr)
          XFree(children);
      }
    }
  }
  XCloseDisplay(display);
  return found;
}

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

// Accepts the connections waiting on the listener. After a failure that more tries cannot
// mend at once (the file limit, memory), accepting pauses with a growing back-off, so the
// loop does not spin on a connection it cannot take while the viewers it has are served.
class Acceptor {
 public:
  Acceptor(int listener, ViewerHub* hub) : listener_(listener), hub_(hub) {}

  // The listener to poll now, or -1 during a back-off.
  int PollFd(uint64_t now_us) const { return now_us >= resume_us_ ? listener_ : -1; }

  void AcceptWaiting(uint64_t now_us) {
    for (int i = 0; i < 16; ++i) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
          return;
        BackOff(now_us, errno);
        return;
      }
      if (backoff_ms_ != 0) {
        printf("kelo-share: accepting viewers again\n");
        fflush(stdout);
        backoff_ms_ = 0;
      }
      // Blocking from here on: the link waits with its own time-outs.
      const int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      std::string why;
      if (!hub_->Admit(fd, &why)) {
        printf("kelo-share: %s\n", why.c_str());
        fflush(stdout);
      }
    }
  }

 private:
  void BackOff(uint64_t now_us, int error) {
    if (backoff_ms_ == 0) {
      printf("kelo-share: cannot accept a viewer (%s); trying again with a back-off\n",
             strerror(error));
      fflush(stdout);
    }
    backoff_ms_ =
        backoff_ms_ == 0 ? kAcceptBackoffFirstMs : std::min(backoff_ms_ * 2, kAcceptBackoffMaxMs);
    resume_us_ = now_us + static_cast<uint64_t>(backoff_ms_) * 1000;
  }

  const int listener_;
  ViewerHub* hub_;  // not owned
  // 0 means that the last accept did not fail; BackOff and AcceptWaiting both use it as that flag.
  int backoff_ms_ = 0;
  uint64_t resume_us_ = 0;
};

int Main(int argc, char** argv) {
  Options options;
  if (int r = ParseOptions(argc, argv, &options); r != 0)
    return r == 1 ? 0 : 2;

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: a signal ends the main loop's wait at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  Secret secret;
  std::string error;
  if (!options.secret_file.empty() && !secret.Load(options.secret_file, &error)) {
    fprintf(stderr, "kelo-share: %s\n", error.c_str());
    return 1;
  }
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

  std::unique_ptr<RtpPublisher> publisher;
  if (!options.publish.empty()) {
    publisher = OpenPublisher(options, &error);
    if (publisher == nullptr) {
      fprintf(stderr, "kelo-share: --publish %s: %s\n", options.publish.c_str(), error.c_str());
      return 1;
    }
  }
  bool loopback = true;
  const int listener = options.listen == "off"
                           ? kNoListener
                           : ListenTcp(options.listen, kListenBacklog, &loopback, &error);
  if (listener < 0 && options.listen != "off") {
    fprintf(stderr, "kelo-share: %s\n", error.c_str());
    return 1;
  }
  const FdCloser listener_closer{listener};
  if (!loopback && secret.empty()) {
    fprintf(stderr,
            "kelo-share: %s can be reached from other machines: give --secret-file FILE so "
            "that only viewers with the secret see the screen\n",
            options.listen.c_str());
    return 1;
  }
  if (listener >= 0)
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);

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

  KeyFrameGate gate(kMinKeyFrameIntervalUs);
  ViewerHub hub({static_cast<size_t>(options.max_viewers), 16}, &secret, &gate);
  // With --publish every frame also goes out as RTP.
  std::unique_ptr<PublishSink> publish_sink;
  if (publisher != nullptr) {
    publish_sink = std::make_unique<PublishSink>(&hub, std::move(publisher));
    encoder->SetDataTran(publish_sink.get());
  } else {
    encoder->SetDataTran(&hub);
  }
  const int share_mode = options.pid != 0 ? 1 : 3;
  if (options.pid != 0) {
    const unsigned long window = FindWindowOfProcess(options.pid);
    if (window == 0)
      fprintf(stderr, "kelo-share: process %lu has no window yet\n", options.pid);
    encoder->AddShareProcess(static_cast<DWORD>(options.pid), reinterpret_cast<HWND>(window));
  }
  const int capture_param = options.no_cursor ? SCREEN_CAPTURE_NO_CURSOR : 0;
  if (!encoder->StartEncode(share_mode, options.q, options.fps, capture_param, nullptr)) {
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
  // The share stays paused until the first viewer joins: nothing is captured or encoded
  // while nobody watches. A published share runs all the time: the media server knows its
  // viewers, the sender does not.
  const bool publishing = publish_sink != nullptr;
  bool paused = true;
  if (publishing) {
    encoder->EnableEncode(true);
    paused = false;
  }
  printf("kelo-share: sharing %s on %s",
         options.pid != 0 ? ("process " + std::to_string(options.pid)).c_str() : "the desktop",
         getenv("DISPLAY"));
  if (listener >= 0)
    printf(", listening on %s%s", options.listen.c_str(), secret.empty() ? "" : " (TLS)");
  if (publishing)
    printf(", publishing %s to %s", options.publish_key_file.empty() ? "RTP" : "SRTP",
           options.publish.c_str());
  printf("\n");
  fflush(stdout);

  Acceptor acceptor(listener, &hub);
  uint64_t last_stats_us = MonotonicMicros(), last_keep_alive_us = last_stats_us;
  uint64_t last_frames = 0, last_bytes = 0, last_key_frames = 0;
  double last_cpu = CpuSeconds();
  while (!g_stop) {
    const uint64_t before = MonotonicMicros();
    pollfd p[2] = {{listener >= 0 ? acceptor.PollFd(before) : -1, POLLIN, 0},
                   {publishing ? publish_sink->publisher().rtcp_fd() : -1, POLLIN, 0}};
    if (poll(p, 2, kTickMs) > 0) {
      if (p[0].revents & POLLIN)
        acceptor.AcceptWaiting(before);
      // The media server forwards its viewers' requests (PLI, FIR) as RTCP: one gate for all.
      // An error (nothing listens on the server's RTCP port yet) is read away with it.
      if ((p[1].revents & (POLLIN | POLLERR)) && publish_sink->publisher().TakeKeyFrameRequest())
        gate.Request();
    }
    hub.Reap();

    const size_t viewers = hub.ViewerCount();
    if (viewers > 0 && paused) {
      encoder->EnableEncode(true);
      paused = false;
    } else if (viewers == 0 && !paused && !publishing) {
      encoder->EnableEncode(false);
      paused = true;
    }
    const uint64_t now = MonotonicMicros();
    if (!paused && gate.Due(now))
      encoder->ResetEncoder();
    if (now - last_keep_alive_us >= kKeepAliveMs * 1000u) {
      hub.Broadcast(kKindKeepAlive, nullptr, 0);
      last_keep_alive_us = now;
    }

    if (now - last_stats_us >= static_cast<uint64_t>(options.stats_seconds) * 1000000u) {
      const double seconds = (now - last_stats_us) / 1e6;
      const uint64_t frames = hub.frames_, bytes = hub.bytes_, key_frames = hub.key_frames_;
      const double cpu = CpuSeconds();
      const double fps = (frames - last_frames) / seconds;
      const double kbps = (bytes - last_bytes) * 8 / 1000.0 / seconds;
      const double cpu_ms =
          frames > last_frames ? (cpu - last_cpu) * 1000 / (frames - last_frames) : 0;
      printf(
          "kelo-share: %.1f frames/s, %.0f kbit/s, encode %.1f ms/frame (cpu), viewers %zu, "
          "key frames %llu%s\n",
          fps, kbps, cpu_ms, viewers, static_cast<unsigned long long>(key_frames - last_key_frames),
          paused ? ", paused (nobody watches)" : "");
      fflush(stdout);
      last_stats_us = now;
      last_frames = frames;
      last_bytes = bytes;
      last_key_frames = key_frames;
      last_cpu = cpu;
    }
  }

  // The encoder first: EndEncode waits for the sink calls in progress, after which the
  // viewers get what is queued and a goodbye.
  encoder->EndEncode();
  hub.Close(1000);
  library.DestroyScreenShareEncode();
  printf("kelo-share: stopped after %llu frames",
         static_cast<unsigned long long>(hub.frames_.load()));
  if (publishing) {
    const RtpPublisher& rtp = publish_sink->publisher();
    printf(", published as %llu RTP packets (%llu bytes)",
           static_cast<unsigned long long>(rtp.packets_sent()),
           static_cast<unsigned long long>(rtp.bytes_sent()));
  }
  printf("\n");
  return 0;
}

}  // namespace
}  // namespace kelo_host

int main(int argc, char** argv) {
  return kelo_host::Main(argc, argv);
}
