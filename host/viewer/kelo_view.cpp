// kelo-view: a viewer. Connects to kelo-share, binds the library's decoder to its own window
// (X11, or Win32), feeds it every packet and sends the decoder's key-frame requests back.
//
// Exit codes: 0 when it stopped as asked (--seconds, q, closing the window, SIGINT, SIGTERM)
// or the sender ended its share; 1 when it could not start or connect; 2 for bad usage; 3 when
// the connection was lost (the sender vanished, went silent, sent garbage or was full).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/line_ration.h"
#include "cli/options.h"
#include "system/cpu_time.h"
#include "system/library.h"
#include "system/stop_signal.h"
#include "transport/link.h"
#include "transport/net.h"
#include "transport/socket.h"
#include "transport/tls.h"
#include "transport/wire.h"
#include "viewer/fit_placement.h"
#include "viewer/png_writer.h"
#include "viewer/recorder.h"
#include "viewer/screenshot.h"
#include "viewer/view_options.h"
#include "viewer/view_session.h"
#include "viewer/viewer_window.h"

namespace kelo_host {
namespace {

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLost = 3;
// --reconnect waits this long after a failure, doubling up to the maximum.
constexpr int kReconnectFirstMs = 500;
constexpr int kReconnectMaxMs = 8000;
// A session thread that does not end within this time after a stop (a host name lookup
// that hangs) is left behind: the program ends anyway.
constexpr int kStopGraceMs = 2000;

// The decoder's callback: counts the key-frame requests and hands them to the session that
// is feeding the decoder (the call comes on that session's thread, from InputBrowseData).
class Callback : public IScreenBrowseCallback {
 public:
  explicit Callback(ViewState* state) : state_(state) {}
  int SendToPeer(unsigned char* data, int length, int) override {
    if (data == nullptr || length <= 0)
      return 0;
    state_->key_frame_requests++;
    ViewSession* session = session_.load();
    if (session != nullptr)
      session->RequestKeyFrame();
    return 1;
  }
  void set_session(ViewSession* session) { session_ = session; }

 private:
  ViewState* state_;
  std::atomic<ViewSession*> session_{nullptr};
};

// The display modes, and scrolling in actual size.
void HandleKey(ViewerKey key,
               IScreenBrowseDecode* decoder,
               ViewState* state,
               int* offset_x,
               int* offset_y) {
  const int step = 64;
  int mode = -1;
  if (key == ViewerKey::kFit)
    mode = SHOW_MODE_FIT;
  if (key == ViewerKey::kActual)
    mode = SHOW_MODE_ACTUAL;
  if (key == ViewerKey::kStretch)
    mode = SHOW_MODE_STRETCH;
  if (mode >= 0) {
    state->fit_mode = mode == SHOW_MODE_FIT;
    decoder->SetShowMode(static_cast<unsigned char>(mode));
    return;
  }
  if (key == ViewerKey::kLeft)
    *offset_x -= step;
  if (key == ViewerKey::kRight)
    *offset_x += step;
  if (key == ViewerKey::kUp)
    *offset_y -= step;
  if (key == ViewerKey::kDown)
    *offset_y += step;
  // The decoder shows an offset beyond the picture at its nearest edge: keep the offsets
  // inside it, so that scrolling back answers at once.
  *offset_x = std::clamp(*offset_x, 0, std::max(0, state->pic_w - state->client_w));
  *offset_y = std::clamp(*offset_y, 0, std::max(0, state->pic_h - state->client_h));
  decoder->SetShowOffset(*offset_x, *offset_y, TRUE);
}

// Handles the window's events; false once the user closed it or pressed q.
bool HandleEvents(ViewerWindow& window,
                  const ViewOptions& options,
                  IScreenBrowseDecode* decoder,
                  ViewState* state,
                  int* offset_x,
                  int* offset_y) {
  // A sender decides how often the picture size changes: its lines are rationed.
  static LineRation picture_lines(stdout, 5, "kelo-view", "picture sizes");
  const int64_t now_ms = NowMs();
  picture_lines.Flush(now_ms);
  ViewerEvent e;
  while (window.NextEvent(&e)) {
    switch (e.kind) {
      case ViewerEvent::kPictureSize: {
        state->pic_w = e.width;
        state->pic_h = e.height;
        // The window takes the picture's aspect ratio within the requested size.
        const Fit fit =
            FitPlacement(options.geometry.width, options.geometry.height, e.width, e.height);
        window.Resize(std::max(64, static_cast<int>(e.width * fit.scale)),
                      std::max(64, static_cast<int>(e.height * fit.scale)));
        picture_lines.Print(now_ms, "kelo-view: picture " + std::to_string(e.width) + "x" +
                                        std::to_string(e.height));
        break;
      }
      case ViewerEvent::kResized:
        state->client_w = e.width;
        state->client_h = e.height;
        break;
      case ViewerEvent::kClose:
        return false;
      case ViewerEvent::kExposed:
        decoder->SetShowOffset(*offset_x, *offset_y, TRUE);
        break;
      case ViewerEvent::kKey:
        if (e.key == ViewerKey::kQuit)
          return false;
        HandleKey(e.key, decoder, state, offset_x, offset_y);
        break;
    }
  }
  return true;
}

// recording_cpu: the recording thread's share of the process's CPU time, not counted as
// decoding and painting.
void PrintSummary(ViewState& state,
                  double seconds,
                  bool pictures,
                  const std::string& ended,
                  double recording_cpu) {
  std::vector<uint32_t> latencies;
  {
    std::lock_guard<std::mutex> lock(state.latency_mutex);
    latencies = state.latencies_ms;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double q) {
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
  };
  const uint64_t received = state.frames_received.load();
  // Frames count as shown only once the decoder took a picture size into use.
  const uint64_t shown = pictures ? state.frames_shown.load() : 0;
  char latency[96];
  if (latencies.empty()) {
    snprintf(latency, sizeof(latency), "latency not measured (no samples)");
  } else {
    snprintf(latency, sizeof(latency), "latency median %u ms p95 %u ms (%zu samples)",
             percentile(0.5), percentile(0.95), latencies.size());
  }
  printf(
      "kelo-view: %llu frames shown of %llu received in %.1f s (%.1f frames/s), %.0f kbit/s, "
      "decode+paint %.1f ms/frame (cpu), %d key-frame requests, %s%s%s\n",
      static_cast<unsigned long long>(shown), static_cast<unsigned long long>(received), seconds,
      shown / seconds, state.bytes * 8 / 1000.0 / seconds,
      received > 0 ? (CpuSeconds() - recording_cpu) * 1000 / received : 0.0,
      state.key_frame_requests.load(), latency,
      ended.empty() ? "" : ", connection: ", ended.c_str());
}

int Main(int argc, char** argv) {
  ViewOptions options;
  if (const ParseResult r = ParseViewOptions(argc, argv, &options); r != ParseResult::kParsed)
    return r == ParseResult::kAnswered ? kExitStopped : kExitUsage;
  InstallStopHandlers();

  Secret secret;
  std::string error;
  if (!StartSockets(&error)) {
    fprintf(stderr, "kelo-view: %s\n", error.c_str());
    return kExitCannotStart;
  }
  if (!options.secret_file.empty() && !secret.Load(options.secret_file, &error)) {
    fprintf(stderr, "kelo-view: %s\n", error.c_str());
    return kExitCannotStart;
  }
  Endpoint endpoint;
  if (!ParseEndpoint(options.connect, &endpoint, &error)) {
    fprintf(stderr, "kelo-view: %s\n", error.c_str());
    return kExitUsage;
  }
  std::unique_ptr<ViewerWindow> window = ViewerWindow::Open(&error);
  if (window == nullptr) {
    fprintf(stderr, "kelo-view: %s\n", error.c_str());
    return kExitCannotStart;
  }
  Library library;
  if (!OpenLibrary(options.library, &library, &error)) {
    fprintf(stderr, "kelo-view: %s\n", error.c_str());
    return kExitCannotStart;
  }
  IScreenBrowseDecode* decoder = library.CreateScreenBrowseDecode();
  if (decoder == nullptr) {
    fprintf(stderr, "kelo-view: the library could not create its decoder\n");
    return kExitCannotStart;
  }

  // The screenshot is written at the end: a name it may not take is refused now.
  if (!options.screenshot.empty() && !MayWritePng(options.screenshot, options.existing, &error)) {
    fprintf(stderr, "kelo-view: %s\n", error.c_str());
    library.DestroyScreenBrowseDecode();
    return kExitCannotStart;
  }
  Recorder recorder;
  if (!options.record.empty() && !recorder.Open(options.record, options.existing, &error)) {
    fprintf(stderr, "kelo-view: %s\n", error.c_str());
    library.DestroyScreenBrowseDecode();
    return kExitCannotStart;
  }

  if (!window->Show(options.geometry)) {
    fprintf(stderr, "kelo-view: the system made no window\n");
    library.DestroyScreenBrowseDecode();
    return kExitCannotStart;
  }
  ViewState state;
  state.address = options.connect;
  state.timeout_ms = static_cast<int>(options.timeout * 1000);
  state.secret = &secret;
  state.decoder = decoder;
  state.recorder = options.record.empty() ? nullptr : &recorder;
  state.window = window.get();
  state.stamp_x = options.stamp_x;
  state.stamp_y = options.stamp_y;
  state.client_w = options.geometry.width;
  state.client_h = options.geometry.height;
  Callback callback(&state);
  if (decoder->BeginBrowseDecode(window->handle()) == 0) {
    // Rather than a window that stays empty: the library cannot paint this display's pixels.
    fprintf(stderr,
            "kelo-view: the library cannot paint into a window of this display (its pixel "
            "format is not supported)\n");
    library.DestroyScreenBrowseDecode();
    return kExitCannotStart;
  }
  decoder->SetBrowseCallback(&callback);

  const uint64_t start_us = MonotonicMicros();
  int offset_x = 0, offset_y = 0;
  int exit_code = kExitStopped;
  std::string ended;
  std::unique_ptr<ViewSession> session;
  int sessions = 0;
  int backoff_ms = kReconnectFirstMs;
  uint64_t retry_at_us = 0;
  bool ever_joined = false;
  for (;;) {
    if (StopRequested())
      break;
    if (options.seconds > 0 && (MonotonicMicros() - start_us) / 1e6 >= options.seconds)
      break;
    if (session == nullptr && MonotonicMicros() >= retry_at_us) {
      session = std::make_unique<ViewSession>(&state, ++sessions);
      callback.set_session(session.get());
      StartWithoutStopSignals([&] { session->Start(); });
    }
    if (session != nullptr && session->done()) {
      session->Join();
      callback.set_session(nullptr);
      const SessionEnd end = session->end();
      const bool joined = session->joined();
      ever_joined = ever_joined || joined;
      ended = session->why();
      session.reset();
      if (!options.reconnect) {
        if (end == SessionEnd::kSenderEnded)
          exit_code = kExitStopped;
        else
          exit_code = ever_joined ? kExitLost : kExitCannotStart;
        if (!ever_joined) {
          fprintf(stderr, "kelo-view: %s\n", ended.c_str());
          ended.clear();
        }
        break;
      }
      // A session that reached the stream starts the back-off afresh.
      if (joined)
        backoff_ms = kReconnectFirstMs;
      printf("kelo-view: %s; connecting again in %.1f s\n", ended.c_str(), backoff_ms / 1000.0);
      fflush(stdout);
      retry_at_us = MonotonicMicros() + static_cast<uint64_t>(backoff_ms) * 1000;
      backoff_ms = std::min(backoff_ms * 2, kReconnectMaxMs);
    }
    window->Wait(50);
    if (!HandleEvents(*window, options, decoder, &state, &offset_x, &offset_y))
      break;
  }

  if (exit_code == kExitCannotStart) {
    // Nothing was shown: the one line above says why.
    decoder->EndBrowseDecode();
    library.DestroyScreenBrowseDecode();
    return exit_code;
  }
  if (!options.screenshot.empty()) {
    std::string shot_error;
    if (Screenshot(*window, options.screenshot, options.existing, &shot_error)) {
      printf("kelo-view: screenshot %s\n", options.screenshot.c_str());
    } else {
      fprintf(stderr, "kelo-view: %s\n", shot_error.c_str());
    }
  }
  bool session_left = false;
  if (session != nullptr) {
    session->Cancel();
    const uint64_t give_up = MonotonicMicros() + kStopGraceMs * 1000u;
    while (!session->done() && MonotonicMicros() < give_up)
      window->Linger(10);
    session_left = !session->done();
    if (!session_left)
      session.reset();
    ended.clear();  // stopped as asked, whatever the connection was doing
  }
  callback.set_session(nullptr);
  const double seconds = (MonotonicMicros() - start_us) / 1e6;
  std::string record_error;
  if (!options.record.empty() && !session_left) {
    if (!recorder.Close(&record_error))
      fprintf(stderr, "kelo-view: %s\n", record_error.c_str());
    const long long frames = static_cast<long long>(recorder.frames());
    printf(
        "kelo-view: recorded %lld frames (%.1f s) to %s, coded again upright at %.1f ms/frame "
        "(cpu)%s%s\n",
        frames, recorder.duration_us() / 1e6, options.record.c_str(),
        frames > 0 ? recorder.cpu_seconds() * 1000 / frames : 0.0,
        recorder.ended_why().empty() ? "" : "; it ended early: ", recorder.ended_why().c_str());
  }
  PrintSummary(state, seconds, state.pic_w > 0, ended, recorder.cpu_seconds());
  fflush(stdout);
  if (session_left) {
    // The session's thread still waits in a host name lookup: nothing it holds can be
    // released safely, so the process ends here.
    _exit(exit_code);
  }
  decoder->EndBrowseDecode();
  library.DestroyScreenBrowseDecode();
  return exit_code;
}

}  // namespace
}  // namespace kelo_host

int main(int argc, char** argv) {
  return kelo_host::Main(argc, argv);
}
