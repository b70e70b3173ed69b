// kelo-share: a sender. Shares the desktop (or the windows of one process) through the
// library's encoder and sends every packet over TCP to each viewer that has joined, and
// with --publish every frame as RTP to a media server.
//
// Exit codes: 0 after a stop signal; 1 when the share could not start (one line says why);
// 2 for bad usage.
#include <stdio.h>

#include <memory>
#include <string>

#include "sender/acceptor.h"
#include "sender/key_frame_gate.h"
#include "sender/publish_sink.h"
#include "sender/rtp_publisher.h"
#include "sender/share_options.h"
#include "sender/share_stats.h"
#include "sender/viewer_hub.h"
#include "system/clock.h"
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

constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;
// At most this many encoder resets per second, whatever the viewers ask.
constexpr uint64_t kMinKeyFrameIntervalUs = 500 * 1000;
constexpr int kListenBacklog = 64;
constexpr int kKeepAliveMs = 2000;
constexpr int kTickMs = 100;

// What a running share holds, released by Finish (and, for what is set up before a
// failure, by SetUp itself).
struct Share {
  Secret secret;
  std::string desktop;                      // its name, for the banner
  std::unique_ptr<RtpPublisher> publisher;  // --publish, until the sink takes it
  Socket listener = kNoSocket;              // kNoSocket with --listen off
  Library library;
  IScreenShareEncode* encoder = nullptr;  // the library's, until DestroyScreenShareEncode
  KeyFrameGate gate{kMinKeyFrameIntervalUs};
  std::unique_ptr<ViewerHub> hub;
  std::unique_ptr<PublishSink> publish_sink;  // the encoder's sink with --publish

  RtpPublisher* published() {
    return publish_sink != nullptr ? &publish_sink->publisher() : nullptr;
  }
};

// The line of a share that cannot start.
bool Refuse(const std::string& line) {
  fprintf(stderr, "kelo-share: %s\n", line.c_str());
  return false;
}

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

// The non-blocking listener of --listen (none with "off"). Beyond loopback only with a
// secret. False after the line that says why.
bool OpenListener(const ShareOptions& options, const Secret& secret, Socket* listener) {
  if (options.listen == "off")
    return true;
  bool loopback = true;
  std::string error;
  const Socket fd = ListenTcp(options.listen, kListenBacklog, &loopback, &error);
  if (fd == kNoSocket)
    return Refuse(error);
  if (!loopback && secret.empty()) {
    CloseSocket(fd);
    if (TlsMissing() != nullptr) {
      return Refuse(options.listen +
                    " can be reached from other machines, and the Windows build has no TLS: it "
                    "listens on loopback only");
    }
    return Refuse(options.listen +
                  " can be reached from other machines: give --secret-file FILE so that only "
                  "viewers with the secret see the screen");
  }
  SetNonBlocking(fd, true);
  *listener = fd;
  return true;
}

// Loads the library and starts its encoder, with the hub (and with --publish the publisher)
// as its sink: paused until a viewer joins, or running at once when it publishes (the media
// server knows its viewers, the sender does not). False after the line that says why, with
// the encoder destroyed.
bool StartEncoder(const ShareOptions& options, Share* share) {
  std::string error;
  if (!OpenLibrary(options.library, &share->library, &error))
    return Refuse(error);
  IScreenShareEncode* encoder = share->library.CreateScreenShareEncode();
  if (encoder == nullptr)
    return Refuse("the library could not create its encoder");
  share->hub = std::make_unique<ViewerHub>(
      ViewerHub::Limits{static_cast<size_t>(options.max_viewers), kMaxJoining, kMaxJoiningPerSource,
                        kJoinTimeoutMs},
      &share->secret, &share->gate);
  // With --publish every frame also goes out as RTP; the hub keeps the figures either way.
  if (share->publisher != nullptr) {
    share->publish_sink =
        std::make_unique<PublishSink>(share->hub.get(), std::move(share->publisher));
    encoder->SetDataTran(share->publish_sink.get());
  } else {
    encoder->SetDataTran(share->hub.get());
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
    Refuse("the share did not start (see the library's log)");
    share->library.DestroyScreenShareEncode();
    return false;
  }
  if (options.pid != 0) {
    // The legacy path forgets processes added before the start.
    encoder->AddShareProcess(static_cast<DWORD>(options.pid),
                             reinterpret_cast<HWND>(FindWindowOfProcess(options.pid)));
  }
  encoder->UpdateDesktopFormat(0, 0);
  if (share->publish_sink != nullptr)
    encoder->EnableEncode(true);
  share->encoder = encoder;
  return true;
}

void PrintBanner(const ShareOptions& options, const Share& share) {
  printf("kelo-share: sharing %s on %s",
         options.pid != 0 ? ("process " + std::to_string(options.pid)).c_str() : "the desktop",
         share.desktop.c_str());
  if (share.listener != kNoSocket)
    printf(", listening on %s%s", options.listen.c_str(), share.secret.empty() ? "" : " (TLS)");
  if (share.publish_sink != nullptr) {
    printf(", publishing %s to %s", options.publish_key_file.empty() ? "RTP" : "SRTP",
           options.publish.c_str());
  }
  printf("\n");
  fflush(stdout);
}

// Everything before the loop: the sockets and the secret, the desktop, the publisher, the
// listener and the started encoder, then the banner. False after the line that says why.
bool SetUp(const ShareOptions& options, Share* share) {
  std::string error;
  if (!StartLinks(options.secret_file, &share->secret, &error) ||
      !CheckDesktop(&share->desktop, &error)) {
    return Refuse(error);
  }
  if (!options.publish.empty()) {
    share->publisher = OpenPublisher(options, &error);
    if (share->publisher == nullptr)
      return Refuse("--publish " + options.publish + ": " + error);
  }
  if (!OpenListener(options, share->secret, &share->listener))
    return false;
  if (!StartEncoder(options, share)) {
    CloseSocket(share->listener);
    return false;
  }
  PrintBanner(options, *share);
  return true;
}

// The share's loop until a stop signal: takes connections and the media server's key-frame
// requests, captures only while a viewer watches (or while it publishes), lets the gate's
// key frames through, and sends the keep-alives and the stats lines.
void Serve(const ShareOptions& options, Share& share) {
  ViewerHub& hub = *share.hub;
  IScreenShareEncode* encoder = share.encoder;
  RtpPublisher* publisher = share.published();
  Acceptor acceptor(share.listener, &hub);
  const uint64_t start_us = MonotonicMicros();
  ShareStats stats(&hub, options.stats_seconds, start_us);
  uint64_t last_keep_alive_us = start_us;
  bool paused = publisher == nullptr;
  while (!StopRequested()) {
    const uint64_t before = MonotonicMicros();
    const Socket rtcp = publisher != nullptr ? publisher->rtcp_fd() : kNoSocket;
    bool ready[2] = {false, false};
    if (WaitTwoSocketsOnce(acceptor.PollFd(before), rtcp, kTickMs, ready) > 0) {
      if (ready[0])
        acceptor.AcceptWaiting(before);
      // The media server forwards its viewers' requests (PLI, FIR) as RTCP: one gate for all.
      // An error (nothing listened on the server's RTCP port yet) is read away with it.
      if (ready[1] && publisher->TakeKeyFrameRequest())
        share.gate.Request();
    }
    hub.Reap();

    const size_t viewers = hub.ViewerCount();
    if (viewers > 0 && paused) {
      encoder->EnableEncode(true);
      paused = false;
    } else if (viewers == 0 && !paused && publisher == nullptr) {
      encoder->EnableEncode(false);
      paused = true;
    }
    const uint64_t now = MonotonicMicros();
    if (!paused && share.gate.Due(now))
      encoder->ResetEncoder();
    if (now - last_keep_alive_us >= kKeepAliveMs * 1000u) {
      hub.Broadcast(kKindKeepAlive, nullptr, 0);
      last_keep_alive_us = now;
    }
    stats.Tick(now, viewers, paused);
  }
}

// The encoder first: EndEncode waits for the sink calls in progress, after which the viewers
// get what is queued and a goodbye. Then the closing line.
void Finish(Share& share) {
  share.encoder->EndEncode();
  share.hub->Close(1000);
  share.library.DestroyScreenShareEncode();
  CloseSocket(share.listener);
  PrintStopped(*share.hub, share.published());
}

int Main(int argc, char** argv) {
  ShareOptions options;
  if (const ParseResult r = ParseShareOptions(argc, argv, &options); r != ParseResult::kParsed)
    return r == ParseResult::kAnswered ? 0 : kExitUsage;
  InstallStopHandlers();
  Share share;
  if (!SetUp(options, &share))
    return kExitCannotStart;
  Serve(options, share);
  Finish(share);
  return 0;
}

}  // namespace
}  // namespace kelo_host

int main(int argc, char** argv) {
  return kelo_host::Main(argc, argv);
}
