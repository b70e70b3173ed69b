// The demo hosts' TCP framing. Every message is
//   u32 length (little-endian, of everything after it) | u8 kind | u64 sender stamp (µs,
//   CLOCK_MONOTONIC) | payload
// Kinds 1, 3 and 4 carry an encoder packet with its delivery kind; kind 16 carries the
// viewer's key-frame request. A length outside [9, kMaxMessageLength] is malformed and closes
// the connection.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace kelo_host {

inline constexpr uint8_t kKindKeyFrameRequest = 16;
inline constexpr uint32_t kMaxMessageLength = 8 * 1024 * 1024;

struct Message {
  uint8_t kind = 0;
  uint64_t stamp_us = 0;
  std::vector<uint8_t> payload;
};

uint64_t MonotonicMicros();

// Builds the bytes of one message (header and payload).
std::vector<uint8_t> EncodeMessage(uint8_t kind, uint64_t stamp_us, const uint8_t* data,
                                   uint32_t length);
// Writes all bytes; false when the peer has gone.
bool WriteAll(int fd, const uint8_t* data, size_t length);
// Reads one message; false at end of stream, on an error or on a malformed length.
bool ReadMessage(int fd, Message* message, std::string* error);

// "ADDR:PORT" to a listening socket (SO_REUSEADDR), or -1 with a one-line error.
int ListenTcp(const std::string& address, std::string* error);
// "ADDR:PORT" to a connected socket, or -1 with a one-line error.
int ConnectTcp(const std::string& address, std::string* error);

}  // namespace kelo_host
