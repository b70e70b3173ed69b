#include "sender/viewer_hub.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "system/clock.h"
#include "transport/net.h"

namespace kelo_host {
namespace {

// A viewer that falls this far behind drops its backlog and starts again at a key frame.
constexpr size_t kMaxQueuedPackets = 120;
constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// Lines of each kind (dropped, joined, left): at most this many per second, the rest counted.
constexpr int kLinesPerSecond = 5;
// A viewer sends a key-frame request when a key frame fails to decode, and key frames come
// at most a few a second: a burst of 20 messages, then 10 a second, is far more than any
// viewer needs. Credit is counted in thousandths of a message.
constexpr int64_t kMessageBurst = 20;
constexpr int64_t kMessagesPerSecond = 10;
// A connection still joining writes only its handshake and perhaps a goodbye: a peer that
// takes none of it holds its reader this long at most.
constexpr int kJoinWriteTimeoutMs = 1000;

}  // namespace

struct ViewerHub::Peer {
  // kDropping: dropped while joining, to make room; its reader says why and ends.
  enum State { kJoining, kViewer, kDropping, kGone };

  std::unique_ptr<Link> link;
  std::string name;
  std::string source;  // SourceOfPeer
  std::atomic<int> state{kJoining};
  std::atomic<bool> was_viewer{false};
  bool handshake_done = false;  // the reader thread only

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
    : limits_(limits),
      secret_(secret),
      gate_(gate),
      drop_lines_(stdout, kLinesPerSecond, "kelo-share", "connections dropped"),
      join_lines_(stdout, kLinesPerSecond, "kelo-share", "viewers joined"),
      leave_lines_(stdout, kLinesPerSecond, "kelo-share", "viewers left") {}

ViewerHub::~ViewerHub() {
  Close(0);
}

int ViewerHub::SendScreenData(unsigned char* data, int length, int kind) {
  if (data == nullptr || length <= 0)
    return 1;
  const Packet message = std::make_shared<const std::vector<uint8_t>>(EncodeMessage(
      static_cast<uint8_t>(kind), MonotonicMicros(), data, static_cast<uint32_t>(length)));
  if (kind != SCREEN_DATA_FORMAT)
    frames_++;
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

bool ViewerHub::Admit(Socket fd) {
  // A frame goes out at once, also its last partial segment while earlier ones are unacknowledged.
  SetNoDelay(fd);
  SetSendTimeout(fd, kJoinWriteTimeoutMs);
  auto peer = std::make_unique<Peer>();
  peer->name = PeerName(fd);
  peer->source = SourceOfPeer(fd);
  peer->link = Link::Create(fd, true, secret_);
  const std::string line = "kelo-share: connection from " + peer->name + " dropped: ";
  if (peer->link == nullptr) {
    drop_lines_.Print(NowMs(), line + "no TLS session");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  MakeRoomLocked(peer->source);
  Peer* raw = peer.get();
  try {
    peer->reader = std::thread([this, raw] { RunReader(raw); });
  } catch (const std::system_error& e) {
    drop_lines_.Print(NowMs(), line + "no thread (" + e.what() + ")");
    return false;
  }
  peers_.push_back(std::move(peer));
  return true;
}

void ViewerHub::MakeRoomLocked(const std::string& source) {
  size_t joining = 0, from_source = 0, unproven = 0;
  for (const auto& p : peers_) {
    if (p->state == Peer::kJoining) {
      ++joining;
      from_source += p->source == source ? 1 : 0;
      unproven += p->link->peer_proven() ? 0 : 1;
    }
  }
  if (from_source >= limits_.max_joining_per_source) {
    DropOneLocked(source, "dropped for a newer one: " + std::to_string(from_source) +
                              " connections from " + source + " were joining");
    return;
  }
  if (joining < limits_.max_joining)
    return;
  // The busiest source, by its connections that have not proven the secret while there are
  // any; of several as busy, the one whose oldest connection came first.
  std::vector<std::pair<const std::string*, size_t>> counts;
  for (const auto& p : peers_) {
    if (p->state != Peer::kJoining || (unproven > 0 && p->link->peer_proven()))
      continue;
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& c) { return *c.first == p->source; });
    if (it == counts.end())
      counts.emplace_back(&p->source, 1);
    else
      ++it->second;
  }
  const auto busiest =
      std::max_element(counts.begin(), counts.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  if (busiest == counts.end())
    return;
  const std::string busy = *busiest->first;
  DropOneLocked(busy, "dropped for a newer one: " + std::to_string(joining) +
                          " connections were joining, " + std::to_string(busiest->second) +
                          " of them from " + busy);
}

void ViewerHub::DropOneLocked(const std::string& source, const std::string& why) {
  // The oldest connection of the source that has not proven the secret, or else its oldest:
  // a peer without the secret never pushes out a viewer that holds it.
  for (const bool proven_too : {false, true}) {
    for (auto& p : peers_) {
      if (p->source != source || (!proven_too && p->link->peer_proven()))
        continue;
      int joining = Peer::kJoining;
      // A connection that has just become a viewer keeps its place.
      if (!p->state.compare_exchange_strong(joining, Peer::kDropping))
        continue;
      {
        std::lock_guard<std::mutex> peer_lock(p->mutex);
        if (p->reason.empty())
          p->reason = why;
      }
      p->link->StopReading();  // its reader wakes, says goodbye and ends
      return;
    }
  }
}

void ViewerHub::RunReader(Peer* peer) {
  SmallMessageReader reader(peer->link.get());
  std::string why;
  if (Join(peer, &reader, &why)) {
    ServeRequests(&reader, &why);
  } else if (peer->state == Peer::kDropping && peer->handshake_done) {
    // Dropped to make room: the viewer learns why (a dropped TLS handshake has sent
    // user_canceled already).
    const uint8_t busy = static_cast<uint8_t>(Goodbye::kBusy);
    const auto bye = EncodeMessage(kKindGoodbye, MonotonicMicros(), &busy, 1);
    peer->link->WriteAll(bye.data(), bye.size());
  }
  peer->End(why);
}

bool ViewerHub::Join(Peer* peer, SmallMessageReader* reader, std::string* why) {
  const int timeout_ms = limits_.join_timeout_ms;
  const int64_t deadline = NowMs() + timeout_ms;
  if (!peer->link->Handshake(timeout_ms, why))
    return false;
  peer->handshake_done = true;
  const int left = static_cast<int>(std::max<int64_t>(1, deadline - NowMs()));
  SmallMessage hello;
  const ReadStatus status = reader->Next({kMaxViewerMessage, left, left, deadline}, &hello, why);
  if (status == ReadStatus::kIdle || (status == ReadStatus::kBroken && NowMs() >= deadline))
    *why = "no hello within " + DescribeMs(timeout_ms);
  if (status != ReadStatus::kOk)
    return false;
  if (hello.kind != kKindHello || hello.length != sizeof(kHelloPayload) ||
      memcmp(hello.payload, kHelloPayload, sizeof(kHelloPayload)) != 0) {
    *why = "not a viewer's hello (kind " + std::to_string(hello.kind) + ")";
    return false;
  }
  peer->link->SetWriteTimeout(kViewerStallMs);
  size_t viewers = 0;
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : peers_)
      viewers += p->state == Peer::kViewer ? 1 : 0;
    // A peer that the main thread stops or drops meanwhile stays so.
    int joining = Peer::kJoining;
    admitted = viewers < limits_.max_viewers &&
               peer->state.compare_exchange_strong(joining, Peer::kViewer);
    peer->was_viewer = admitted;
  }
  if (!admitted && viewers < limits_.max_viewers) {
    *why = "closed by the sender";
    return false;
  }
  if (!admitted) {
    const uint8_t full = static_cast<uint8_t>(Goodbye::kFull);
    const auto bye = EncodeMessage(kKindGoodbye, MonotonicMicros(), &full, 1);
    peer->link->WriteAll(bye.data(), bye.size());
    *why = "refused: " + std::to_string(viewers) + " viewers already watch";
    return false;
  }
  try {
    peer->writer = std::thread([this, peer] { RunWriter(peer); });
  } catch (const std::system_error& e) {
    *why = std::string("no thread (") + e.what() + ")";
    return false;
  }
  join_lines_.Print(NowMs(), "kelo-share: viewer " + peer->name + " joined" +
                                 (peer->link->encrypted() ? " (TLS)" : ""));
  gate_->Request();  // the new viewer starts at a fresh key frame
  return true;
}

void ViewerHub::ServeRequests(SmallMessageReader* reader, std::string* why) {
  const ReadLimits limits = {kMaxViewerMessage, -1, kViewerStallMs};
  int64_t credit = kMessageBurst * 1000;
  int64_t last_ms = NowMs();
  SmallMessage message;
  for (;;) {
    if (reader->Next(limits, &message, why) != ReadStatus::kOk)
      return;
    // Every message counts, whatever its kind: a flood ends here, unanswered and unlogged.
    const int64_t now = NowMs();
    credit = std::min(kMessageBurst * 1000, credit + (now - last_ms) * kMessagesPerSecond);
    last_ms = now;
    if (credit < 1000) {
      *why = "sent more than " + std::to_string(kMessageBurst) + " messages at once or " +
             std::to_string(kMessagesPerSecond) + " a second, more than a viewer needs";
      return;
    }
    credit -= 1000;
    if (message.kind == kKindKeyFrameRequest)
      gate_->Request();
  }
}

void ViewerHub::RunWriter(Peer* peer) {
  WriteQueue(peer);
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
      if (peer->state == Peer::kGone || peer->queue.empty())
        return;
      message = peer->queue.front();
      peer->queue.pop_front();
      peer->queued_bytes -= message->size();
    }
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
    if (peer.waiting_for_key_frame) {
      if (kind != SCREEN_DATA_FORMAT)
        return;
      peer.waiting_for_key_frame = false;
    }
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
  if (lost_backlog)
    gate_->Request();
  peer.wake.notify_one();
}

void ViewerHub::Stop(Peer& peer) {
  peer.End("closed by the sender");
  peer.link->Shutdown();
  if (peer.reader.joinable())
    peer.reader.join();
  if (peer.writer.joinable())
    peer.writer.join();
}

void ViewerHub::Reap() {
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
  const int64_t now = NowMs();
  for (auto& peer : gone) {
    Stop(*peer);
    if (peer->was_viewer) {
      leave_lines_.Print(now, "kelo-share: viewer " + peer->name + " left (" + peer->reason + ")");
    } else {
      drop_lines_.Print(now,
                        "kelo-share: connection from " + peer->name + " dropped: " + peer->reason);
    }
  }
  drop_lines_.Flush(now);
  join_lines_.Flush(now);
  leave_lines_.Flush(now);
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
      peer->closing = true;
      peer->wake.notify_all();
    }
    all.swap(peers_);
  }
  // The writers send what they hold, the goodbye last.
  const int64_t deadline = NowMs() + wait_ms;
  for (auto& peer : all) {
    while (NowMs() < deadline && peer->state == Peer::kViewer && !peer->writer_done) {
      usleep(10 * 1000);
    }
  }
  for (auto& peer : all)
    Stop(*peer);
}

}  // namespace kelo_host
