/*
 * Hands the encoder's packets to the connected viewers, each through its own queue and writer
 * thread, so that a slow network on one side does not hold up the encoder. Admit puts a Peer on
 * peers_ and starts its reader; Join, on that thread, turns it into a viewer and starts the
 * writer; SendScreenData and Broadcast fill the queues that the writers empty. A connection that
 * ends goes to kGone, and Reap or Close takes it off the list and joins its threads. Where both
 * locks are held, mutex_ is taken before the peer's mutex.
 */
#include "viewer_hub.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

#include "net.h"
#include "options.h"

namespace kelo_host {
namespace {

// A viewer that falls this far behind drops its backlog and starts again at a key frame.
constexpr size_t kMaxQueuedPackets = 120;
constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// Lines about dropped connections: at most this many per second, the rest counted.
constexpr int kDropLinesPerSecond = 5;

// Monotonic, so that a change of the system's date does not move a deadline. 12 s and 345678901 ns
// give 12000 + 345 = 12345.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// One connection. The state goes from kJoining to kViewer in Join and from either to kGone in End,
// and nothing brings it back. Both threads hold a plain pointer to the Peer, so they must be
// joined before it is destroyed.
struct ViewerHub::Peer {
  enum State { kJoining, kViewer, kGone };

  std::unique_ptr<Link> link;
  std::string name;
  std::atomic<int> state{kJoining};
  // Stays set after the state has become kGone, so that Reap can tell a viewer that left from a
  // connection that did not get that far.
  std::atomic<bool> was_viewer{false};

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Packet> queue;           // guarded by mutex
  size_t queued_bytes = 0;            // guarded by mutex
  bool waiting_for_key_frame = true;  // guarded by mutex
  bool closing = false;               // guarded by mutex: send what is queued, then end
  std::string reason;                 // guarded by mutex: why it ended, first cause wins

  std::thread reader;
  std::thread writer;  // started by the reader thread once the peer is a viewer
  std::atomic<bool> writer_done{false};

  // Reader, writer and Stop may all call this for one peer. Once the writer has recorded "stopped
  // taking data", the later calls leave that text alone.
  void End(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (reason.empty())
        reason = why;
    }
    state = kGone;
    wake.notify_all();
  }
};

ViewerHub::ViewerHub(const Limits& limits, const Secret* secret, KeyFrameGate* gate)
    : limits_(limits), secret_(secret), gate_(gate) {}

ViewerHub::~ViewerHub() {
  // After an earlier Close this finds peers_ empty and has nothing left to stop.
  Close(0);
}

int ViewerHub::SendScreenData(unsigned char* data, int length, int kind) {
  if (data == nullptr || length <= 0)
    return 1;
  // Encoded once for all viewers: the queues share this buffer, and as it is const the writers can
  // read it at the same time without a lock.
  const Packet message = std::make_shared<const std::vector<uint8_t>>(EncodeMessage(
      static_cast<uint8_t>(kind), MonotonicMicros(), data, static_cast<uint32_t>(length)));
  if (kind != SCREEN_DATA_FORMAT)
    frames_++;
  // A key frame raises both counters: one format packet, one key frame and two other frames add 3
  // to frames_ and 1 to key_frames_.
  if (kind == SCREEN_DATA_KEYFRAME)
    key_frames_++;
  bytes_ += static_cast<uint64_t>(length);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& peer : peers_) {
    if (peer->state == Peer::kViewer)
      Enqueue(*peer, kind, message);
  }
  return 1;
}

bool ViewerHub::Admit(Socket fd, std::string* why) {
  // A frame goes out at once, also its last partial segment while earlier ones are unacknowledged.
  SetNoDelay(fd);
  auto peer = std::make_unique<Peer>();
  peer->name = PeerName(fd);
  peer->link = Link::Create(fd, true, secret_);
  if (peer->link == nullptr) {
    *why = "connection from " + peer->name + " dropped: no TLS session";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Viewers and ended peers do not count here. With max_joining at 4, a connection that finds four
  // others still joining is refused.
  size_t joining = 0;
  for (const auto& p : peers_)
    joining += p->state == Peer::kJoining ? 1 : 0;
  if (joining >= limits_.max_joining) {
    *why = "connection from " + peer->name + " refused: " + std::to_string(joining) +
           " connections are still joining";
    return false;
  }
  Peer* raw = peer.get();
  try {
    // The reader may run before the peer is on the list, but it needs mutex_ to become a viewer,
    // and that is held until push_back is done. Moving the unique_ptr leaves the Peer where it is,
    // so raw stays valid.
    peer->reader = std::thread([this, raw] { RunReader(raw); });
  } catch (const std::system_error& e) {
    *why = "connection from " + peer->name + " dropped: no thread (" + e.what() + ")";
    return false;
  }
  peers_.push_back(std::move(peer));
  return true;
}

// Runs for the life of the connection. Both ways out pass through End, whose kGone is what Reap
// looks for. Messages of other kinds than a key-frame request are read and ignored.
void ViewerHub::RunReader(Peer* peer) {
  std::string why;
  if (!Join(peer, &why)) {
    peer->End(why);
    return;
  }
  Message message;
  const ReadLimits limits = {kMaxViewerMessage, -1, kViewerStallMs};
  for (;;) {
    const ReadStatus status = ReadMessage(*peer->link, limits, &message, &why);
    if (status != ReadStatus::kOk)
      break;
    if (message.kind == kKindKeyFrameRequest)
      gate_->Request();
  }
  peer->End(why);
}

bool ViewerHub::Join(Peer* peer, std::string* why) {
  const int64_t deadline = NowMs() + kJoinTimeoutMs;
  if (!peer->link->Handshake(kJoinTimeoutMs, why))
    return false;
  // Handshake and hello share one time budget: a handshake of 1200 ms leaves 3800 of the 5000 for
  // the hello. The lower bound of 1 keeps the limit positive when the time is used up.
  const int left = static_cast<int>(std::max<int64_t>(1, deadline - NowMs()));
  Message hello;
  const ReadStatus status = ReadMessage(*peer->link, {kMaxViewerMessage, left, left}, &hello, why);
  if (status == ReadStatus::kIdle)
    *why = "no hello within " + DescribeMs(kJoinTimeoutMs);
  if (status != ReadStatus::kOk)
    return false;
  if (hello.kind != kKindHello || hello.payload.size() != sizeof(kHelloPayload) ||
      memcmp(hello.payload.data(), kHelloPayload, sizeof(kHelloPayload)) != 0) {
    *why = "not a viewer's hello (kind " + std::to_string(hello.kind) + ")";
    return false;
  }
  peer->link->SetWriteTimeout(kViewerStallMs);
  size_t viewers = 0;
  bool admitted = false;
  {
    // Counting the viewers and taking a place happen under one lock, so two connections that join
    // together cannot both get the last place.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : peers_)
      viewers += p->state == Peer::kViewer ? 1 : 0;
    // A peer that the main thread stops meanwhile stays gone.
    int joining = Peer::kJoining;
    admitted = viewers < limits_.max_viewers &&
               peer->state.compare_exchange_strong(joining, Peer::kViewer);
    peer->was_viewer = admitted;
  }
  // There was room, so the exchange failed because the state was no longer kJoining; before a
  // writer exists only Stop can have changed it.
  if (!admitted && viewers < limits_.max_viewers) {
    *why = "closed by the sender";
    return false;
  }
  if (!admitted) {
    const uint8_t full = static_cast<uint8_t>(Goodbye::kFull);
    const auto bye = EncodeMessage(kKindGoodbye, MonotonicMicros(), &full, 1);
    // Written directly from the reader thread, as this peer has no writer yet that could
    // interfere.
    peer->link->WriteAll(bye.data(), bye.size());
    *why = "refused: " + std::to_string(viewers) + " viewers already watch";
    return false;
  }
  // The peer is already a viewer, so packets may be queued before the writer runs; it finds them
  // at its first look. If no thread can be had, was_viewer is set all the same and Reap reports a
  // viewer that left.
  try {
    peer->writer = std::thread([this, peer] { RunWriter(peer); });
  } catch (const std::system_error& e) {
    *why = std::string("no thread (") + e.what() + ")";
    return false;
  }
  printf("kelo-share: viewer %s joined%s\n", peer->name.c_str(),
         peer->link->encrypted() ? " (TLS)" : "");
  fflush(stdout);
  gate_->Request();  // the new viewer starts at a fresh key frame
  return true;
}

void ViewerHub::RunWriter(Peer* peer) {
  WriteQueue(peer);
  // Close polls this flag because a std::thread cannot be joined with a time limit.
  peer->writer_done = true;
}

void ViewerHub::WriteQueue(Peer* peer) {
  for (;;) {
    Packet message;
    {
      std::unique_lock<std::mutex> lock(peer->mutex);
      peer->wake.wait(lock, [&] {
        return peer->state == Peer::kGone || !peer->queue.empty() || peer->closing;
      });
      // kGone ends the writer at once and leaves the backlog unsent, while closing ends it only
      // when the queue is empty.
      if (peer->state == Peer::kGone || peer->queue.empty())
        return;
      message = peer->queue.front();
      peer->queue.pop_front();
      peer->queued_bytes -= message->size();
    }
    // The peer's mutex is free during the write, so Enqueue can go on. If it clears the queue
    // meanwhile, the local pointer still keeps this packet's bytes alive.
    if (!peer->link->WriteAll(message->data(), message->size())) {
      peer->End("stopped taking data");
      return;
    }
  }
}

void ViewerHub::Enqueue(Peer& peer, int kind, const Packet& message) {
  bool lost_backlog = false;
  {
    std::lock_guard<std::mutex> lock(peer.mutex);
    if (peer.closing)
      return;
    // Only a format packet opens the queue, since the key frame comes after it; frames before that
    // would build on pictures the viewer does not have.
    if (peer.waiting_for_key_frame) {
      if (kind != SCREEN_DATA_FORMAT)
        return;
      peer.waiting_for_key_frame = false;
    }
    // With 120 packets queued, the next frame empties the queue and is itself left out, and the
    // viewer waits for a format packet. A format packet that meets the limit is a fresh start
    // already: it is queued, and no key frame is asked for.
    if (peer.queue.size() >= kMaxQueuedPackets ||
        peer.queued_bytes + message->size() > kMaxQueuedBytes) {
      peer.queue.clear();
      peer.queued_bytes = 0;
      peer.waiting_for_key_frame = kind != SCREEN_DATA_FORMAT;
      lost_backlog = peer.waiting_for_key_frame;
    }
    if (!peer.waiting_for_key_frame) {
      peer.queue.push_back(message);
      peer.queued_bytes += message->size();
    }
  }
  // Asked once per lost backlog, because the frames that follow return early while the peer waits.
  if (lost_backlog)
    gate_->Request();
  peer.wake.notify_one();
}

void ViewerHub::Stop(Peer& peer) {
  peer.End("closed by the sender");
  // Shutdown comes before the joins because the reader may be blocked on the link. The reader is
  // joined first, as it is the thread that sets writer.
  peer.link->Shutdown();
  if (peer.reader.joinable())
    peer.reader.join();
  if (peer.writer.joinable())
    peer.writer.join();
}

void ViewerHub::Reap() {
  // Ended peers move to a local list, so that their threads are joined without mutex_ and the
  // encoder's threads can go on sending.
  std::list<std::unique_ptr<Peer>> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if ((*it)->state == Peer::kGone) {
        gone.push_back(std::move(*it));
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Connections that never joined can come in floods: their lines are rationed per second,
  // and the rest counted in one line once the second is over.
  const int64_t second = NowMs() / 1000;
  // Twelve drops within one second give five lines and leave 7 in drops_unlogged_; the first Reap
  // of a later second prints that number and starts the count again.
  if (second != drop_second_) {
    if (drops_unlogged_ > 0) {
      printf("kelo-share: %d more connections dropped\n", drops_unlogged_);
      fflush(stdout);
    }
    drop_second_ = second;
    drops_logged_ = drops_unlogged_ = 0;
  }
  for (auto& peer : gone) {
    Stop(*peer);
    // Stop has joined both threads, so reason can be read without the peer's mutex.
    if (peer->was_viewer) {
      printf("kelo-share: viewer %s left (%s)\n", peer->name.c_str(), peer->reason.c_str());
    } else if (++drops_logged_ <= kDropLinesPerSecond) {
      printf("kelo-share: connection from %s dropped: %s\n", peer->name.c_str(),
             peer->reason.c_str());
    } else {
      ++drops_unlogged_;
    }
  }
  if (!gone.empty())
    fflush(stdout);
}

size_t ViewerHub::ViewerCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& p : peers_)
    n += p->state == Peer::kViewer ? 1 : 0;
  return n;
}

void ViewerHub::Broadcast(uint8_t kind, const uint8_t* payload, uint32_t length) {
  const Packet message = std::make_shared<const std::vector<uint8_t>>(
      EncodeMessage(kind, MonotonicMicros(), payload, length));
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& peer : peers_) {
    if (peer->state != Peer::kViewer)
      continue;
    {
      std::lock_guard<std::mutex> peer_lock(peer->mutex);
      if (peer->closing)
        continue;
      // Unlike Enqueue, this heeds neither waiting_for_key_frame nor the queue limits, so a viewer
      // that waits for a key frame still gets keep-alives and the goodbye.
      peer->queue.push_back(message);
      peer->queued_bytes += message->size();
    }
    peer->wake.notify_one();
  }
}

void ViewerHub::Close(int wait_ms) {
  const uint8_t ended = static_cast<uint8_t>(Goodbye::kShareEnded);
  Broadcast(kKindGoodbye, &ended, 1);
  std::list<std::unique_ptr<Peer>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& peer : peers_) {
      std::lock_guard<std::mutex> peer_lock(peer->mutex);
      // From here on Enqueue and Broadcast leave this queue alone, and its writer ends once it is
      // empty.
      peer->closing = true;
      peer->wake.notify_all();
    }
    // The threads are joined from a local list without mutex_: a reader in Join may be waiting for
    // that lock, and joining it with the lock held would hang.
    all.swap(peers_);
  }
  // The writers send what they hold, the goodbye last.
  const int64_t deadline = NowMs() + wait_ms;
  for (auto& peer : all) {
    // One deadline serves all peers: with wait_ms at 500, a first viewer that takes 400 ms leaves
    // 100 for the rest. With 0 nothing is waited for.
    while (NowMs() < deadline && peer->state == Peer::kViewer && !peer->writer_done) {
      usleep(10 * 1000);
    }
  }
  for (auto& peer : all)
    Stop(*peer);
}

}  // namespace kelo_host
