// kelo-share: a sender. Shares the desktop (or the windows of one process) through the
// library's encoder and sends every packet over TCP to each viewer that has joined, and
// with --publish every frame as RTP to a media server.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cli/options.h"
#include "sender/key_frame_gate.h"
#include "sender/publish_sink.h"
#include "sender/rtp_publisher.h"
#include "sender/share_options.h"
#include "sender/viewer_hub.h"
#include "system/cpu_time.h"
#include "system/desktop.h"
#include "system/library.h"
#include "system/stop_signal.h"
#include "transport/link.h"
#include "transport/net.h"
#include "transport/socket.h"
#include "transport/tls.h"
#include "transport/wire.h"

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

// The RTP publisher of --publish (SRTP with the key of --publish-key), or null with a
// one-line reason.
std::unique_ptr<RtpPublisher> OpenPublisher(const ShareOptions& options, std::string* error) {
  Endpoint endpoint;
  if (!ParseEndpoint(options.publish, &endpoint, error))
    return nullptr;
  std::string key;
  if (!options.publish_key_file.empty() &&
      !RtpPublisher::LoadKey(options.publish_key_file, &key, error))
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

// Accepts the connections waiting on the listener. After a failure that more tries cannot
// mend at once (the file limit, memory), accepting pauses with a growing back-off, so the
// loop does not spin on a connection it cannot take while the viewers it has are served.
class Acceptor {
 public:
  Acceptor(Socket listener, ViewerHub* hub) : listener_(listener), hub_(hub) {}

  // The listener to wait on now, or kNoSocket during a back-off.
  Socket PollFd(uint64_t now_us) const { return now_us >= resume_us_ ? listener_ : kNoSocket; }

  void AcceptWaiting(uint64_t now_us) {
    for (int i = 0; i < 16; ++i) {
      int code = 0;
      // Blocking: the link waits with its own time-outs.
      const Socket fd = AcceptSocket(listener_, &code);
      if (fd == kNoSocket) {
        if (code != 0)
          BackOff(now_us, code);
        return;
      }
      if (backoff_ms_ != 0) {
        printf("kelo-share: accepting viewers again\n");
        fflush(stdout);
        backoff_ms_ = 0;
      }
      hub_->Admit(fd);  // a connection it cannot take has its (rationed) line
    }
  }

 private:
  void BackOff(uint64_t now_us, int error) {
    if (backoff_ms_ == 0) {
      printf("kelo-share: cannot accept a viewer (%s); trying again with a back-off\n",
             SocketErrorText(error).c_str());
      fflush(stdout);
    }
    backoff_ms_ =
        backoff_ms_ == 0 ? kAcceptBackoffFirstMs : std::min(backoff_ms_ * 2, kAcceptBackoffMaxMs);
    resume_us_ = now_us + static_cast<uint64_t>(backoff_ms_) * 1000;
  }

  const Socket listener_;
  ViewerHub* hub_;  // not owned
  int backoff_ms_ = 0;
  uint64_t resume_us_ = 0;
};

int Main(int argc, char** argv) {
  ShareOptions options;
  if (const ParseResult r = ParseShareOptions(argc, argv, &options); r != ParseResult::kParsed)
    return r == ParseResult::kAnswered ? 0 : 2;

  InstallStopHandlers();

  Secret secret;
  std::string error;
  if (!StartSockets(&error)) {
    fprintf(stderr, "kelo-share: %s\n", error.c_str());
    return 1;
  }
  if (!options.secret_file.empty() && !secret.Load(options.secret_file, &error)) {
    fprintf(stderr, "kelo-share: %s\n", error.c_str());
    return 1;
  }
  std::string desktop;
  if (!CheckDesktop(&desktop, &error)) {
    fprintf(stderr, "kelo-share: %s\n", error.c_str());
    return 1;
  }

  std::unique_ptr<RtpPublisher> publisher;
  if (!options.publish.empty()) {
    publisher = OpenPublisher(options, &error);
    if (publisher == nullptr) {
      fprintf(stderr, "kelo-share: --publish %s: %s\n", options.publish.c_str(), error.c_str());
      return 1;
    }
  }
  const bool listening = options.listen != "off";
  bool loopback = true;
  const Socket listener =
      listening ? ListenTcp(options.listen, kListenBacklog, &loopback, &error) : kNoSocket;
  if (listening && listener == kNoSocket) {
    fprintf(stderr, "kelo-share: %s\n", error.c_str());
    return 1;
  }
  if (!loopback && secret.empty()) {
    CloseSocket(listener);
    if (TlsMissing() != nullptr) {
      fprintf(stderr,
              "kelo-share: %s can be reached from other machines, and the Windows build has no "
              "TLS: it listens on loopback only\n",
              options.listen.c_str());
    } else {
      fprintf(stderr,
              "kelo-share: %s can be reached from other machines: give --secret-file FILE so "
              "that only viewers with the secret see the screen\n",
              options.listen.c_str());
    }
    return 1;
  }
  if (listening)
    SetNonBlocking(listener, true);

  Library library;
  if (!OpenLibrary(options.library, &library, &error)) {
    fprintf(stderr, "kelo-share: %s\n", error.c_str());
    CloseSocket(listener);
    return 1;
  }
  IScreenShareEncode* encoder = library.CreateScreenShareEncode();
  if (encoder == nullptr) {
    fprintf(stderr, "kelo-share: the library could not create its encoder\n");
    CloseSocket(listener);
    return 1;
  }

  KeyFrameGate gate(kMinKeyFrameIntervalUs);
  ViewerHub hub(
      {static_cast<size_t>(options.max_viewers), kMaxJoining, kMaxJoiningPerSource, kJoinTimeoutMs},
      &secret, &gate);
  // With --publish every frame also goes out as RTP; the hub keeps the figures either way.
  std::unique_ptr<PublishSink> publish_sink;
  if (publisher != nullptr) {
    publish_sink = std::make_unique<PublishSink>(&hub, std::move(publisher));
    encoder->SetDataTran(publish_sink.get());
  } else {
    encoder->SetDataTran(&hub);
  }
  const int share_mode = options.pid != 0 ? 1 : 3;
  if (options.pid != 0) {
    const uintptr_t window = FindWindowOfProcess(options.pid);
    if (window == 0)
      fprintf(stderr, "kelo-share: process %lu has no window yet\n", options.pid);
    encoder->AddShareProcess(static_cast<DWORD>(options.pid), reinterpret_cast<HWND>(window));
  }
  const int capture_param = options.no_cursor ? SCREEN_CAPTURE_NO_CURSOR : 0;
  if (!encoder->StartEncode(share_mode, options.q, options.fps, capture_param, nullptr)) {
    fprintf(stderr, "kelo-share: the share did not start (see the library's log)\n");
    library.DestroyScreenShareEncode();
    CloseSocket(listener);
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
         desktop.c_str());
  if (listening)
    printf(", listening on %s%s", options.listen.c_str(), secret.empty() ? "" : " (TLS)");
  if (publishing) {
    printf(", publishing %s to %s", options.publish_key_file.empty() ? "RTP" : "SRTP",
           options.publish.c_str());
  }
  printf("\n");
  fflush(stdout);

  Acceptor acceptor(listener, &hub);
  uint64_t last_stats_us = MonotonicMicros(), last_keep_alive_us = last_stats_us;
  uint64_t last_frames = 0, last_bytes = 0, last_key_frames = 0;
  double last_cpu = CpuSeconds();
  while (!StopRequested()) {
    const uint64_t before = MonotonicMicros();
    const Socket rtcp = publishing ? publish_sink->publisher().rtcp_fd() : kNoSocket;
    bool ready[2] = {false, false};
    if (WaitTwoSocketsOnce(acceptor.PollFd(before), rtcp, kTickMs, ready) > 0) {
      if (ready[0])
        acceptor.AcceptWaiting(before);
      // The media server forwards its viewers' requests (PLI, FIR) as RTCP: one gate for all.
      // An error (nothing listened on the server's RTCP port yet) is read away with it.
      if (ready[1] && publish_sink->publisher().TakeKeyFrameRequest())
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
  CloseSocket(listener);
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
