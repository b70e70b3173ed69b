// The demo hosts' framing. Every message is
//   u32 length (little-endian, of everything after it) | u8 kind | u64 sender stamp (µs,
//   MonotonicMicros) | payload
// Sender to viewer: kinds 1, 3 and 4 carry an encoder packet with its delivery kind, 18 is a
// keep-alive (no payload) while nothing else is sent, 19 a goodbye (one byte: a Goodbye
// value). Viewer to sender: 17 is the hello that every viewer sends first ("KELO" and the
// protocol version 1), 16 carries the decoder's key-frame request.
// A length below 9 or above what that kind of peer may send is malformed and closes the
// connection; a reader keeps only the bytes that have arrived, never what a length announces.
// A message that has begun must end by its deadline: the wait for each piece, plus the time
// its length needs at kFloorBytesPerSecond, counted from its first byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "system/clock.h"
#include "transport/link.h"

namespace kelo_host {

inline constexpr uint8_t kKindKeyFrameRequest = 16;
inline constexpr uint8_t kKindHello = 17;
inline constexpr uint8_t kKindKeepAlive = 18;
inline constexpr uint8_t kKindGoodbye = 19;

inline constexpr uint8_t kHelloPayload[5] = {'K', 'E', 'L', 'O', 1};

enum class Goodbye : uint8_t {
  kShareEnded = 0,  // the sender stops
  kFull = 1,        // the sender already serves its maximum of viewers
  kBusy = 2,        // dropped while joining: too many connections were joining at once
};

// Largest message a viewer takes: an encoder packet (17-byte header and at most 6,220,879
// bytes of compressed frame) with the framing, rounded up.
inline constexpr uint32_t kMaxSenderMessage = 6400 * 1024;
// Largest message a sender takes: viewers send only hellos and key-frame requests.
inline constexpr uint32_t kMaxViewerMessage = 64;
// The slowest rate at which a message that has begun must go on arriving: 32 KB/s
// (256 kbit/s), a fifth of the stream's usual rate, so that a link that carries the stream
// at all never hits the deadline, while a peer that trickles a byte now and then holds a
// reader for a bounded time (the largest message: the time-out and 200 s).
inline constexpr uint32_t kFloorBytesPerSecond = 32 * 1024;

struct Message {
  uint8_t kind = 0;
  uint64_t stamp_us = 0;
  std::vector<uint8_t> payload;
};

// Builds the bytes of one message (header and payload).
std::vector<uint8_t> EncodeMessage(uint8_t kind,
                                   uint64_t stamp_us,
                                   const uint8_t* data,
                                   uint32_t length);

enum class ReadStatus {
  kOk,
  kClosed,     // end of stream before a message began
  kIdle,       // no message began within the idle time-out
  kMalformed,  // a length outside what this peer may send
  kBroken,     // the stream ended or stalled inside a message, or failed
};

struct ReadLimits {
  uint32_t max_length;    // largest length prefix taken
  int idle_ms;            // wait for a message to begin; -1 without limit
  int inside_ms;          // wait for each further piece of a message that has begun
  int64_t until_ms = -1;  // no wait goes past this time (ms of MonotonicMicros); -1: none
};

// The deadline of a message from its first byte: inside_ms, and its length at the floor
// rate (of the 4 bytes of the length prefix alone while the length is not known yet).
int64_t MessageDeadlineMs(const ReadLimits& limits, uint32_t length);

// Reads one message. *error says what went wrong for any status but kOk.
ReadStatus ReadMessage(Link& link, const ReadLimits& limits, Message* message, std::string* error);

// One message of a SmallMessageReader: the payload points into the reader, valid until its
// next call.
struct SmallMessage {
  uint8_t kind = 0;
  uint64_t stamp_us = 0;
  const uint8_t* payload = nullptr;
  uint32_t length = 0;
};

// Reads the small messages a viewer sends (at most kMaxViewerMessage each) out of one fixed
// buffer: one read of the link takes every message that has arrived, and no message costs an
// allocation, so a peer that sends many costs the reader next to nothing per message. The
// statuses and limits are ReadMessage's.
class SmallMessageReader {
 public:
  explicit SmallMessageReader(Link* link) : link_(link) {}  // not owned; outlives the reader
  ReadStatus Next(const ReadLimits& limits, SmallMessage* message, std::string* error);

 private:
  Link* link_;
  uint8_t buffer_[4096];
  size_t begin_ = 0;          // the first byte not handed out
  size_t end_ = 0;            // the end of what arrived
  int64_t begun_ms_ = 0;      // when the first byte at begin_ arrived
  int64_t last_read_ms_ = 0;  // when the last read took its bytes
};

}  // namespace kelo_host
