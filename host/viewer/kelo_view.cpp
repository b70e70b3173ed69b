// kelo-view: a viewer. Connects to kelo-share, binds the library's decoder to its own window
// (X11, or Win32), feeds it every packet and sends the decoder's key-frame requests back.
//
// Exit codes: 0 when it stopped as asked (--seconds, q, closing the window, SIGINT, SIGTERM)
// or the sender ended its share; 1 when it could not start or connect; 2 for bad usage; 3 when
// the connection was lost (the sender vanished, went silent, sent garbage or was full).
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "system/clock.h"
#include "system/library.h"
#include "system/stop_signal.h"
#include "transport/link.h"
#include "transport/net.h"
#include "viewer/key_frame_relay.h"
#include "viewer/png_writer.h"
#include "viewer/recorder.h"
#include "viewer/screenshot.h"
#include "viewer/view_options.h"
#include "viewer/view_session.h"
#include "viewer/view_summary.h"
#include "viewer/viewer_window.h"
#include "viewer/window_controls.h"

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
constexpr int kEventWaitMs = 50;

// What the viewer holds while it runs. The decoder is the library's, destroyed by
// DestroyScreenBrowseDecode at the end (or by SetUp when it fails after creating it).
struct Viewer {
  Secret secret;
  std::unique_ptr<ViewerWindow> window;
  Library library;
  IScreenBrowseDecode* decoder = nullptr;
  Recorder recorder;
  ViewState state;
  KeyFrameRelay relay{&state};
};

// The viewer's sessions, one at a time: with --reconnect another after each end, after a
// back-off.
struct Sessions {
  std::unique_ptr<ViewSession> current;
  int started = 0;
  int backoff_ms = kReconnectFirstMs;
  uint64_t retry_at_us = 0;
  bool ever_joined = false;  // a session reached the sender's stream
};

// How the loop ended.
struct RunEnd {
  int exit_code = kExitStopped;
  std::string ended;  // why the last connection ended, for the summary
};

// The one line of a viewer that cannot start, and its exit code.
int Refuse(const std::string& line, int exit_code) {
  fprintf(stderr, "kelo-view: %s\n", line.c_str());
  return exit_code;
}

// The files of --screenshot and --record, the window shown, the state that the sessions
// share, and the decoder bound to the window. 0, or the exit code after the line that says
// why.
int BindDecoder(const ViewOptions& options, Viewer* v) {
  std::string error;
  // The screenshot is written at the end: a name it may not take is refused now.
  if (!options.screenshot.empty() && !MayWritePng(options.screenshot, options.existing, &error))
    return Refuse(error, kExitCannotStart);
  if (!options.record.empty() && !v->recorder.Open(options.record, options.existing, &error))
    return Refuse(error, kExitCannotStart);
  if (!v->window->Show(options.geometry))
    return Refuse("the system made no window", kExitCannotStart);
  ViewState& state = v->state;
  state.address = options.connect;
  state.timeout_ms = static_cast<int>(options.timeout * 1000);
  state.secret = &v->secret;
  state.decoder = v->decoder;
  state.recorder = options.record.empty() ? nullptr : &v->recorder;
  state.window = v->window.get();
  state.stamp_x = options.stamp_x;
  state.stamp_y = options.stamp_y;
  state.client_w = options.geometry.width;
  state.client_h = options.geometry.height;
  if (v->decoder->BeginBrowseDecode(v->window->handle()) == 0) {
    // Rather than a window that stays empty: the library cannot paint this display's pixels.
    return Refuse(
        "the library cannot paint into a window of this display (its pixel format is not "
        "supported)",
        kExitCannotStart);
  }
  v->decoder->SetBrowseCallback(&v->relay);
  return 0;
}

// Everything before the loop: the sockets and the secret, the sender's address, the window,
// the library's decoder bound to it. 0, or the exit code after the line that says why.
int SetUp(const ViewOptions& options, Viewer* v) {
  std::string error;
  if (!StartLinks(options.secret_file, &v->secret, &error))
    return Refuse(error, kExitCannotStart);
  Endpoint endpoint;
  if (!ParseEndpoint(options.connect, &endpoint, &error))
    return Refuse(error, kExitUsage);
  v->window = ViewerWindow::Open(&error);
  if (v->window == nullptr)
    return Refuse(error, kExitCannotStart);
  if (!OpenLibrary(options.library, &v->library, &error))
    return Refuse(error, kExitCannotStart);
  v->decoder = v->library.CreateScreenBrowseDecode();
  if (v->decoder == nullptr)
    return Refuse("the library could not create its decoder", kExitCannotStart);
  if (const int r = BindDecoder(options, v); r != 0) {
    v->library.DestroyScreenBrowseDecode();
    return r;
  }
  return 0;
}

// Takes the session that has ended. False when the viewer ends with it (no --reconnect),
// with the exit code set; with --reconnect the next one is due after the back-off (a
// session that reached the stream starts the back-off afresh).
bool TakeEnded(const ViewOptions& options, Viewer& v, Sessions* s, RunEnd* end) {
  s->current->Join();
  v.relay.set_session(nullptr);
  const SessionEnd how = s->current->end();
  const bool joined = s->current->joined();
  s->ever_joined = s->ever_joined || joined;
  end->ended = s->current->why();
  s->current.reset();
  if (!options.reconnect) {
    if (how == SessionEnd::kSenderEnded)
      end->exit_code = kExitStopped;
    else
      end->exit_code = s->ever_joined ? kExitLost : kExitCannotStart;
    if (!s->ever_joined) {
      fprintf(stderr, "kelo-view: %s\n", end->ended.c_str());
      end->ended.clear();
    }
    return false;
  }
  if (joined)
    s->backoff_ms = kReconnectFirstMs;
  printf("kelo-view: %s; connecting again in %.1f s\n", end->ended.c_str(), s->backoff_ms / 1000.0);
  fflush(stdout);
  s->retry_at_us = MonotonicMicros() + static_cast<uint64_t>(s->backoff_ms) * 1000;
  s->backoff_ms = std::min(s->backoff_ms * 2, kReconnectMaxMs);
  return true;
}

// The viewer's loop until it stops: the sessions, and the window's events between them.
RunEnd Run(const ViewOptions& options, Viewer& v, uint64_t start_us, Sessions* s) {
  RunEnd end;
  WindowControls controls(options.geometry, v.decoder, &v.state);
  for (;;) {
    if (StopRequested())
      break;
    if (options.seconds > 0 && (MonotonicMicros() - start_us) / 1e6 >= options.seconds)
      break;
    if (s->current == nullptr && MonotonicMicros() >= s->retry_at_us) {
      s->current = std::make_unique<ViewSession>(&v.state, ++s->started);
      v.relay.set_session(s->current.get());
      StartWithoutStopSignals([&] { s->current->Start(); });
    }
    if (s->current != nullptr && s->current->done() && !TakeEnded(options, v, s, &end))
      break;
    v.window->Wait(kEventWaitMs);
    if (!controls.HandleEvents(*v.window))
      break;
  }
  return end;
}

// Cancels the session that still runs after a stop and gives it kStopGraceMs to end. True
// when it is left behind (its thread waits in a host name lookup).
bool LeaveSession(ViewerWindow& window, Sessions* s, RunEnd* end) {
  if (s->current == nullptr)
    return false;
  s->current->Cancel();
  const uint64_t give_up = MonotonicMicros() + kStopGraceMs * 1000u;
  while (!s->current->done() && MonotonicMicros() < give_up)
    window.Linger(10);
  const bool left = !s->current->done();
  if (!left)
    s->current.reset();
  end->ended.clear();  // stopped as asked, whatever the connection was doing
  return left;
}

// After the loop: the screenshot, the session ended, the recording closed, the closing
// lines, the decoder released. The exit code.
int Finish(const ViewOptions& options, Viewer& v, uint64_t start_us, Sessions* s, RunEnd end) {
  if (end.exit_code == kExitCannotStart) {
    // Nothing was shown: the one line of TakeEnded says why.
    v.decoder->EndBrowseDecode();
    v.library.DestroyScreenBrowseDecode();
    return end.exit_code;
  }
  if (!options.screenshot.empty()) {
    std::string shot_error;
    if (Screenshot(*v.window, options.screenshot, options.existing, &shot_error)) {
      printf("kelo-view: screenshot %s\n", options.screenshot.c_str());
    } else {
      fprintf(stderr, "kelo-view: %s\n", shot_error.c_str());
    }
  }
  const bool session_left = LeaveSession(*v.window, s, &end);
  v.relay.set_session(nullptr);
  const double seconds = (MonotonicMicros() - start_us) / 1e6;
  if (!options.record.empty() && !session_left) {
    std::string record_error;
    if (!v.recorder.Close(&record_error))
      fprintf(stderr, "kelo-view: %s\n", record_error.c_str());
    PrintRecording(v.recorder, options.record);
  }
  PrintSummary(v.state, seconds, v.state.pic_w > 0, end.ended, v.recorder.cpu_seconds());
  fflush(stdout);
  if (session_left) {
    // The session's thread still waits in a host name lookup: nothing it holds can be
    // released safely, so the process ends here.
    _exit(end.exit_code);
  }
  v.decoder->EndBrowseDecode();
  v.library.DestroyScreenBrowseDecode();
  return end.exit_code;
}

int Main(int argc, char** argv) {
  ViewOptions options;
  if (const ParseResult r = ParseViewOptions(argc, argv, &options); r != ParseResult::kParsed)
    return r == ParseResult::kAnswered ? kExitStopped : kExitUsage;
  InstallStopHandlers();
  Viewer viewer;
  if (const int r = SetUp(options, &viewer); r != 0)
    return r;
  const uint64_t start_us = MonotonicMicros();
  Sessions sessions;
  RunEnd end = Run(options, viewer, start_us, &sessions);
  return Finish(options, viewer, start_us, &sessions, std::move(end));
}

}  // namespace
}  // namespace kelo_host

int main(int argc, char** argv) {
  return kelo_host::Main(argc, argv);
}
