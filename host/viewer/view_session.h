// One connection of kelo-view to a sender, on a thread of its own: connect, the TLS
// handshake, the hello, then every message until the connection ends. The decoder's
// key-frame requests go out on a second thread, so that a sender that stops reading never
// holds up the packets coming in.
//
// Every wait has a time-out, and Cancel ends each of them at once from any thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KeloScreenEncode/KeloScreenEncode.h"
#include "transport/link.h"
#include "viewer/recorder.h"
#include "viewer/viewer_window.h"

namespace kelo_host {

// What the viewer's main thread and its sessions share.
struct ViewState {
  // Set before the first session; read-only afterwards.
  std::string address;
  int timeout_ms = 10000;
  const Secret* secret = nullptr;          // not owned; null or empty for a plain link
  IScreenBrowseDecode* decoder = nullptr;  // not owned
  Recorder* recorder = nullptr;            // not owned; null without --record
  ViewerWindow* window = nullptr;          // not owned; the sessions read the stamp from it
  int stamp_x = 8, stamp_y = 8;

  // Set by the main thread from the window's events.
  std::atomic<int> pic_w{0}, pic_h{0}, client_w{0}, client_h{0};
  std::atomic<bool> fit_mode{true};

  // Counted by the sessions.
  std::atomic<uint64_t> frames_received{0};
  std::atomic<uint64_t> frames_shown{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> key_frame_requests{0};
  std::mutex latency_mutex;
  std::vector<uint32_t> latencies_ms;  // guarded by latency_mutex
};

enum class SessionEnd {
  kRunning,
  kCannotConnect,  // no connection, no handshake, refused
  kStopped,        // Cancel
  kSenderEnded,    // the sender said goodbye: its share ended
  kFull,           // the sender serves its maximum of viewers
  kBusy,           // the sender dropped the connection while it was joining: too many were
  kLost,           // the connection broke, went silent or carried garbage
};

class ViewSession {
 public:
  // state: not owned, outlives the session. number: counts the sessions from 1.
  ViewSession(ViewState* state, int number);
  ~ViewSession();

  void Start();
  bool done() const { return done_.load(); }
  // Any thread: ends every wait of the session.
  void Cancel();
  void Join();

  // After done(): how and why it ended, and whether it reached the sender's stream.
  SessionEnd end() const { return end_; }
  const std::string& why() const { return why_; }
  bool joined() const { return joined_; }

  // The decoder's key-frame request, on the receiving thread; the writer thread sends it.
  void RequestKeyFrame();

 private:
  void Run();
  bool Connect();
  void Receive();
  void WriteRequests();
  void Finish(SessionEnd end, const std::string& why);
  void Input(uint8_t kind, const std::vector<uint8_t>& payload, uint64_t stamp_us);

  ViewState* state_;  // not owned
  const int number_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> done_{false};
  SessionEnd end_ = SessionEnd::kRunning;
  std::string why_;
  bool joined_ = false;

  std::mutex link_mutex_;
  std::unique_ptr<Link> link_;  // set once by the session thread; guarded by link_mutex_ for
                                // Cancel, which may come at any time

  std::mutex request_mutex_;
  std::condition_variable request_wake_;
  bool request_pending_ = false;  // guarded by request_mutex_
  bool writer_stop_ = false;      // guarded by request_mutex_

  // The receiving thread only.
  bool in_sync_ = false;  // a key frame decoded since the last change of size
  int format_w_ = 0, format_h_ = 0;

  std::thread thread_;
  std::thread writer_;
};

}  // namespace kelo_host
