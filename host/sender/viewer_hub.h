// The sender's side of its connections: the data sink of the encoder, and every connection
// from the moment it is accepted.
//
// A connection first has to prove itself within the join time-out: the TLS handshake when
// the sender has a secret, then a valid hello. Only then does it become a viewer: it counts
// towards the cap, receives packets from the next format packet on (which always precedes
// a key frame) and asks for a key frame through the gate. Until then it receives nothing and
// costs one thread and a few bytes. What a connection may send is bounded by what a viewer
// sends (kMaxViewerMessage, and at most a burst of 20 messages and 10 a second after the
// hello: more closes the connection).
//
// Connections still joining are bounded per source (net.h: an IPv4 address or an IPv6 /64)
// and in all. A new connection always gets its place: when its source, or all sources
// together, already have their maximum, the oldest connection still joining of its source,
// or of the busiest source, is dropped and told why (a goodbye, or the TLS alert
// user_canceled while its handshake runs). Connections that have not proven the secret (all
// plain ones; TLS ones until the client's binder checked) make way first. A peer that holds
// many joining connections thus loses them first, one without the secret never pushes out a
// viewer that has it, and an honest viewer joins while it does, also on a slow link.
//
// Every line that a peer can cause goes through a LineRation.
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
#include "cli/line_ration.h"
#include "sender/key_frame_gate.h"
#include "transport/link.h"
#include "transport/wire.h"

namespace kelo_host {

inline constexpr int kJoinTimeoutMs = 5000;
// Connections still joining: an honest viewer holds its place for a few milliseconds on a
// local network and two or three round trips (well under a second) on a slow one, so 8 per
// source leaves room for several viewers behind one NAT address starting together, while a
// peer at one address holds at most 8. 64 in all bounds the threads they cost.
inline constexpr size_t kMaxJoiningPerSource = 8;
inline constexpr size_t kMaxJoining = 64;
// A viewer that takes no bytes for this long is dropped; one that stalls inside a message
// too.
inline constexpr int kViewerStallMs = 10000;

class ViewerHub : public IScreenDataTran {
 public:
  struct Limits {
    size_t max_viewers;
    size_t max_joining;             // connections still proving themselves, in all
    size_t max_joining_per_source;  // ... from one source
    int join_timeout_ms;            // for the handshake and the hello together
  };
  // secret: null or empty for plain links; not owned, outlives the hub. gate: not owned.
  // Log lines go to stdout.
  ViewerHub(const Limits& limits, const Secret* secret, KeyFrameGate* gate);
  ~ViewerHub();

  // The encoder's sink: every packet goes to each viewer's queue. Always returns 1 (the
  // encoder does not look at the result).
  int SendScreenData(unsigned char* data, int length, int kind) override;

  // Takes an accepted socket, making room for it among the connections still joining. False
  // (the socket closed, and a line saying why) when no TLS session or thread can be started.
  bool Admit(Socket socket);
  // Joins and drops the connections that have ended, and sums up the lines held back.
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

  void MakeRoomLocked(const std::string& source);
  void DropOneLocked(const std::string& source, const std::string& why);
  void RunReader(Peer* peer);
  bool Join(Peer* peer, SmallMessageReader* reader, std::string* why);
  void ServeRequests(SmallMessageReader* reader, std::string* why);
  void RunWriter(Peer* peer);
  void WriteQueue(Peer* peer);
  void Enqueue(Peer& peer, int kind, const Packet& message);
  static void Stop(Peer& peer);

  const Limits limits_;
  const Secret* secret_;  // not owned
  KeyFrameGate* gate_;    // not owned

  std::mutex mutex_;
  std::list<std::unique_ptr<Peer>> peers_;  // guarded by mutex_; oldest first

  // Lines about connections that never joined, viewers that joined, and viewers that left.
  LineRation drop_lines_;
  LineRation join_lines_;
  LineRation leave_lines_;
};

}  // namespace kelo_host
