/*
 * Packs messages into length-prefixed bytes and reads them back from a Link. A read takes one
 * byte, then the rest of the length, then the kind and stamp, and last the payload in pieces, so
 * that the length is checked before anything that depends on it. The functions keep no state
 * between calls. After a malformed or broken read the link may stand in the middle of a message,
 * so the next read cannot count on finding a length there.
 */
#include "wire.h"

#include <string.h>
#include <time.h>

#include <algorithm>

namespace kelo_host {
namespace {

// Kind and stamp count towards the length prefix: a message without payload announces 9 and takes
// 13 bytes.
constexpr uint32_t kHeaderAfterLength = 1 + 8;
// A payload grows by at most this much per read, so that its size follows the bytes that
// arrived and not the length that was announced.
constexpr size_t kReadChunk = 64 * 1024;

// Shifting puts the lowest byte first whatever the host's byte order: 265 (0x109) becomes 09 01 00
// 00.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// Fills data completely; the first piece may wait first_ms, every later one inside_ms.
ReadResult ReadExactly(Link& link,
                       uint8_t* data,
                       size_t length,
                       int first_ms,
                       int inside_ms,
                       std::string* error) {
  int wait_ms = first_ms;
  while (length > 0) {
    size_t got = 0;
    const ReadResult r = link.ReadSome(data, length, &got, wait_ms, error);
    if (r != ReadResult::kOk)
      return r;
    data += got;
    length -= got;
    // Each piece that arrives starts a new wait, so the limit bounds one silence and not the whole
    // read.
    wait_ms = inside_ms;
  }
  return ReadResult::kOk;
}

// Once a message has begun, even an orderly close counts as kBroken; only the text tells the cases
// apart.
ReadStatus Broken(ReadResult r, const std::string& detail, std::string* error) {
  if (r == ReadResult::kTimeout) {
    *error = "stalled inside a message";
  } else if (r == ReadResult::kClosed) {
    *error = "connection closed inside a message";
  } else {
    *error = "connection failed inside a message: " + detail;
  }
  return ReadStatus::kBroken;
}

}  // namespace

uint64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::vector<uint8_t> EncodeMessage(uint8_t kind,
                                   uint64_t stamp_us,
                                   const uint8_t* data,
                                   uint32_t length) {
  std::vector<uint8_t> bytes(4 + kHeaderAfterLength + length);
  PutU32(bytes.data(), kHeaderAfterLength + length);
  bytes[4] = kind;
  PutU64(bytes.data() + 5, stamp_us);
  // An empty message may come with null data, which memcpy must not be given.
  if (length > 0)
    memcpy(bytes.data() + 4 + kHeaderAfterLength, data, length);
  return bytes;
}

ReadStatus ReadMessage(Link& link, const ReadLimits& limits, Message* message, std::string* error) {
  uint8_t header[4 + kHeaderAfterLength];
  std::string detail;
  size_t got = 0;
  // The first byte decides between "no message" and "a message that broke off".
  ReadResult r = link.ReadSome(header, 1, &got, limits.idle_ms, &detail);
  if (r == ReadResult::kClosed) {
    *error = "connection closed";
    return ReadStatus::kClosed;
  }
  if (r == ReadResult::kTimeout) {
    *error = "nothing received";
    return ReadStatus::kIdle;
  }
  if (r != ReadResult::kOk) {
    *error = "connection failed: " + detail;
    return ReadStatus::kBroken;
  }
  r = ReadExactly(link, header + 1, 3, limits.inside_ms, limits.inside_ms, &detail);
  if (r != ReadResult::kOk)
    return Broken(r, detail, error);
  const uint32_t length = GetU32(header);
  // Must precede the subtraction below: a length under 9 would wrap around to a payload of almost
  // 4 GB.
  if (length < kHeaderAfterLength || length > limits.max_length) {
    *error = "malformed length prefix " + std::to_string(length);
    return ReadStatus::kMalformed;
  }
  r = ReadExactly(link, header + 4, kHeaderAfterLength, limits.inside_ms, limits.inside_ms,
                  &detail);
  if (r != ReadResult::kOk)
    return Broken(r, detail, error);
  // Failures up to here leave *message untouched; a later one leaves it with the new kind and
  // stamp and an incomplete payload.
  message->kind = header[4];
  message->stamp_us = GetU64(header + 5);
  const size_t payload = length - kHeaderAfterLength;
  message->payload.clear();
  // A payload of 150,000 bytes grows by 65,536, 65,536 and 18,928; an empty one skips the loop.
  while (message->payload.size() < payload) {
    const size_t at = message->payload.size();
    const size_t piece = std::min(kReadChunk, payload - at);
    message->payload.resize(at + piece);
    r = ReadExactly(link, message->payload.data() + at, piece, limits.inside_ms, limits.inside_ms,
                    &detail);
    if (r != ReadResult::kOk)
      return Broken(r, detail, error);
  }
  return ReadStatus::kOk;
}

}  // namespace kelo_host
