// The demo hosts' framing. Every message is
//   u32 length (little-endian, of everything after it) | u8 kind | u64 sender stamp (µs,
//   CLOCK_MONOTONIC) | payload
// Sender to viewer: kinds 1, 3 and 4 carry an encoder packet with its delivery kind, 18 is a
// keep-alive (no payload) while nothing else is sent, 19 a goodbye (one byte: a Goodbye
// value). Viewer to sender: 17 is the hello that every viewer sends first ("KELO" and the
// protocol version 1), 16 carries the decoder's key-frame request.
// A length below 9 or above what that kind of peer may send is malformed and closes the
// connection; a reader keeps only the bytes that have arrived, never what a length announces.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "link.h"

namespace kelo_host {

inline constexpr uint8_t kKindKeyFrameRequest = 16;
inline constexpr uint8_t kKindHello = 17;
inline constexpr uint8_t kKindKeepAlive = 18;
inline constexpr uint8_t kKindGoodbye = 19;

inline constexpr uint8_t kHelloPayload[5] = {'K', 'E', 'L', 'O', 1};

enum class Goodbye : uint8_t {
  kShareEnded = 0,  // the sender stops
  kFull = 1,        // the sender already serves its maximum of viewers
};

// Largest message a viewer takes: an encoder packet (17-byte header and at most 6,220,879
// bytes of compressed frame) with the framing, rounded up.
inline constexpr uint32_t kMaxSenderMessage = 6400 * 1024;
// Largest message a sender takes: viewers send only hellos and key-frame requests.
inline constexpr uint32_t kMaxViewerMessage = 64;

struct Message {
  uint8_t kind = 0;
  uint64_t stamp_us = 0;
  std::vector<uint8_t> payload;
};

uint64_t MonotonicMicros();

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
  uint32_t max_length;  // largest length prefix taken
  int idle_ms;          // wait for a message to begin; -1 without limit
  int inside_ms;        // wait for each further piece of a message that has begun
};

// Reads one message. *error says what went wrong for any status but kOk.
ReadStatus ReadMessage(Link& link, const ReadLimits& limits, Message* message, std::string* error);

}  // namespace kelo_host
