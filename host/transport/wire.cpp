#include "transport/wire.h"

#include <string.h>

#include <algorithm>

#include "system/clock.h"

namespace kelo_host {
namespace {

constexpr uint32_t kHeaderAfterLength = 1 + 8;
// A payload grows by at most this much per read, so that its size follows the bytes that
// arrived and not the length that was announced.
constexpr size_t kReadChunk = 64 * 1024;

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

// The earlier of two deadlines, -1 standing for none.
int64_t Earlier(int64_t a, int64_t b) {
  return a < 0 ? b : b < 0 ? a : std::min(a, b);
}

// A wait of wait_ms (-1: without limit) that ends by until_ms (-1: none); 0 once it is past.
int ClipWait(int wait_ms, int64_t until_ms) {
  if (until_ms < 0)
    return wait_ms;
  const int64_t left = std::max<int64_t>(0, until_ms - NowMs());
  return wait_ms < 0 ? static_cast<int>(left) : static_cast<int>(std::min<int64_t>(wait_ms, left));
}

// Fills data completely by deadline_ms; each piece may wait first_ms (the first) or
// inside_ms (the later ones), never past the deadline (-1: none). *late tells a time-out at
// the deadline from one of a piece.
ReadResult ReadExactly(Link& link,
                       uint8_t* data,
                       size_t length,
                       int first_ms,
                       int inside_ms,
                       int64_t deadline_ms,
                       bool* late,
                       std::string* error) {
  int wait_ms = first_ms;
  *late = false;
  while (length > 0) {
    if (deadline_ms >= 0) {
      const int64_t left = deadline_ms - NowMs();
      if (left <= 0) {
        *late = true;
        return ReadResult::kTimeout;
      }
      if (wait_ms < 0 || left < wait_ms) {
        wait_ms = static_cast<int>(left);
        *late = true;  // unless a byte comes first
      }
    }
    size_t got = 0;
    const ReadResult r = link.ReadSome(data, length, &got, wait_ms, error);
    if (r != ReadResult::kOk)
      return r;
    *late = false;
    data += got;
    length -= got;
    wait_ms = inside_ms;
  }
  return ReadResult::kOk;
}

// What a message that broke off says: late names its length and deadline.
ReadStatus Broken(ReadResult r,
                  bool late,
                  uint32_t length,
                  int64_t deadline_span_ms,
                  const std::string& detail,
                  std::string* error) {
  if (r == ReadResult::kTimeout && late) {
    *error = "a message of " + std::to_string(length + 4) + " bytes did not arrive within " +
             DescribeMs(static_cast<int>(deadline_span_ms));
  } else if (r == ReadResult::kTimeout) {
    *error = "stalled inside a message";
  } else if (r == ReadResult::kClosed) {
    *error = "connection closed inside a message";
  } else {
    *error = "connection failed inside a message: " + detail;
  }
  return ReadStatus::kBroken;
}

}  // namespace

std::vector<uint8_t> EncodeMessage(uint8_t kind,
                                   uint64_t stamp_us,
                                   const uint8_t* data,
                                   uint32_t length) {
  std::vector<uint8_t> bytes(4 + kHeaderAfterLength + length);
  PutU32(bytes.data(), kHeaderAfterLength + length);
  bytes[4] = kind;
  PutU64(bytes.data() + 5, stamp_us);
  if (length > 0)
    memcpy(bytes.data() + 4 + kHeaderAfterLength, data, length);
  return bytes;
}

int64_t MessageDeadlineMs(const ReadLimits& limits, uint32_t length) {
  if (limits.inside_ms < 0)
    return -1;
  const uint64_t bytes = uint64_t{4} + (length == 0 ? 0 : length);
  return limits.inside_ms +
         static_cast<int64_t>((bytes * 1000 + kFloorBytesPerSecond - 1) / kFloorBytesPerSecond);
}

ReadStatus ReadMessage(Link& link, const ReadLimits& limits, Message* message, std::string* error) {
  uint8_t header[4 + kHeaderAfterLength];
  std::string detail;
  size_t got = 0;
  // The first byte decides between "no message" and "a message that broke off".
  const int idle_ms = ClipWait(limits.idle_ms, limits.until_ms);
  ReadResult r = idle_ms == 0 && limits.idle_ms != 0
                     ? ReadResult::kTimeout
                     : link.ReadSome(header, 1, &got, idle_ms, &detail);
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
  // The whole message has a deadline from here, however its bytes trickle in.
  const int64_t begun = NowMs();
  int64_t span = MessageDeadlineMs(limits, 0);
  bool late = false;
  r = ReadExactly(link, header + 1, 3, limits.inside_ms, limits.inside_ms,
                  Earlier(span < 0 ? -1 : begun + span, limits.until_ms), &late, &detail);
  if (r != ReadResult::kOk)
    return Broken(r, late, 0, span, detail, error);
  const uint32_t length = GetU32(header);
  if (length < kHeaderAfterLength || length > limits.max_length) {
    *error = "malformed length prefix " + std::to_string(length);
    return ReadStatus::kMalformed;
  }
  span = MessageDeadlineMs(limits, length);
  const int64_t deadline = Earlier(span < 0 ? -1 : begun + span, limits.until_ms);
  r = ReadExactly(link, header + 4, kHeaderAfterLength, limits.inside_ms, limits.inside_ms,
                  deadline, &late, &detail);
  if (r != ReadResult::kOk)
    return Broken(r, late, length, span, detail, error);
  message->kind = header[4];
  message->stamp_us = GetU64(header + 5);
  const size_t payload = length - kHeaderAfterLength;
  message->payload.clear();
  while (message->payload.size() < payload) {
    const size_t at = message->payload.size();
    const size_t piece = std::min(kReadChunk, payload - at);
    message->payload.resize(at + piece);
    r = ReadExactly(link, message->payload.data() + at, piece, limits.inside_ms, limits.inside_ms,
                    deadline, &late, &detail);
    if (r != ReadResult::kOk)
      return Broken(r, late, length, span, detail, error);
  }
  return ReadStatus::kOk;
}

ReadStatus SmallMessageReader::Next(const ReadLimits& limits,
                                    SmallMessage* message,
                                    std::string* error) {
  static_assert(sizeof(buffer_) >= 2 * (4 + kMaxViewerMessage), "a message must fit twice");
  const uint32_t max_length = std::min(limits.max_length, kMaxViewerMessage);
  std::string detail;
  for (;;) {
    const size_t have = end_ - begin_;
    uint32_t length = 0;
    if (have >= 4) {
      length = GetU32(buffer_ + begin_);
      if (length < kHeaderAfterLength || length > max_length) {
        *error = "malformed length prefix " + std::to_string(length);
        return ReadStatus::kMalformed;
      }
      if (have >= 4 + size_t{length}) {
        const uint8_t* m = buffer_ + begin_;
        message->kind = m[4];
        message->stamp_us = GetU64(m + 5);
        message->payload = m + 4 + kHeaderAfterLength;
        message->length = length - kHeaderAfterLength;
        begin_ += 4 + size_t{length};
        if (begin_ < end_)
          begun_ms_ = last_read_ms_;  // the next message began with the bytes of that read
        return ReadStatus::kOk;
      }
    }
    int wait_ms = limits.idle_ms;
    int64_t span = -1, deadline = limits.until_ms;
    if (have > 0) {
      span = MessageDeadlineMs(limits, length);
      deadline = Earlier(span < 0 ? -1 : begun_ms_ + span, limits.until_ms);
      wait_ms = limits.inside_ms;
    } else {
      begin_ = end_ = 0;  // an empty buffer starts again at its front
    }
    const int unclipped_ms = wait_ms;
    wait_ms = ClipWait(wait_ms, deadline);
    // A time-out of a wait that the deadline cut short is the deadline's, whatever the clock
    // of the wait said.
    const bool clipped = unclipped_ms < 0 || wait_ms < unclipped_ms;
    // A whole message always fits behind begin_: the rest moves to the front first.
    if (sizeof(buffer_) - begin_ < 4 + size_t{max_length}) {
      memmove(buffer_, buffer_ + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    size_t got = 0;
    const ReadResult r =
        deadline >= 0 && wait_ms == 0
            ? ReadResult::kTimeout
            : link_->ReadSome(buffer_ + end_, sizeof(buffer_) - end_, &got, wait_ms, &detail);
    if (r == ReadResult::kOk) {
      last_read_ms_ = NowMs();
      if (have == 0)
        begun_ms_ = last_read_ms_;
      end_ += got;
      continue;
    }
    if (have > 0)
      return Broken(r, deadline >= 0 && clipped, length, span, detail, error);
    if (r == ReadResult::kClosed) {
      *error = "connection closed";
      return ReadStatus::kClosed;
    }
    if (r == ReadResult::kTimeout) {
      *error = "nothing received";
      return ReadStatus::kIdle;
    }
    *error = "connection failed: " + detail;
    return ReadStatus::kBroken;
  }
}

}  // namespace kelo_host
