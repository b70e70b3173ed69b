// The sender's side of its connections: the data sink of the encoder, and every connection
// from the moment it is accepted.
//
// A connection first has to prove itself within kJoinTimeoutMs: the TLS handshake when the
// sender has a secret, then a valid hello. Only then does it become a viewer: it counts
// towards the cap, receives packets from the next format packet on (which always precedes
// a key frame) and asks for a key frame through the gate. Until then it receives nothing and
// costs one thread and a few bytes. What a connection may send is bounded by what a viewer
// sends (kMaxViewerMessage).
//
// Threads: Admit, Reap, ViewerCount, Broadcast and Close come from the main thread;
// SendScreenData from the encoder's threads; each connection has a reader thread (handshake,
// hello, key-frame requests) and, once a viewer, a writer thread that drains its queue.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KeloScreenEncode/KeloScreenEncode.h"
#include "key_frame_gate.h"
#include "link.h"
#include "wire.h"

namespace kelo_host {

inline constexpr int kJoinTimeoutMs = 5000;
// A viewer that takes no bytes for this long is dropped; one that stalls inside a message
// too.
inline constexpr int kViewerStallMs = 10000;

class ViewerHub : public IScreenDataTran {
 public:
  struct Limits {
    size_t max_viewers;
    size_t max_joining;  // connections still proving themselves
  };
  // secret: null or empty for plain links; not owned, outlives the hub. gate: not owned.
  ViewerHub(const Limits& limits, const Secret* secret, KeyFrameGate* gate);
  ~ViewerHub();

  // The encoder's sink: every packet goes to each viewer's queue. Always returns 1 (the
  // encoder does not look at the result).
  int SendScreenData(unsigned char* data, int length, int kind) override;

  // Takes an accepted socket. False (and the socket closed) when too many connections are
  // still joining or no thread can be started.
  bool Admit(Socket socket, std::string* why);
  // Joins and drops the connections that have ended.
  void Reap();
  size_t ViewerCount();
  // Sends a message of the framing to every viewer (keep-alives).
  void Broadcast(uint8_t kind, const uint8_t* payload, uint32_t length);
  // Says goodbye to every viewer, gives the writers up to wait_ms to send what they hold,
  // and closes every connection.
  void Close(int wait_ms);

  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> key_frames_{0};
  std::atomic<uint64_t> bytes_{0};

 private:
  struct Peer;
  using Packet = std::shared_ptr<const std::vector<uint8_t>>;

  void RunReader(Peer* peer);
  bool Join(Peer* peer, std::string* why);
  void RunWriter(Peer* peer);
  void WriteQueue(Peer* peer);
  void Enqueue(Peer& peer, int kind, const Packet& message);
  static void Stop(Peer& peer);

  const Limits limits_;
  const Secret* secret_;  // not owned
  KeyFrameGate* gate_;    // not owned

  std::mutex mutex_;
  std::list<std::unique_ptr<Peer>> peers_;  // guarded by mutex_

  // Main thread only: the ration of lines about dropped connections.
  int64_t drop_second_ = 0;
  int drops_logged_ = 0;
  int drops_unlogged_ = 0;
};

}  // namespace kelo_host
