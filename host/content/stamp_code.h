// A visible time stamp that the content window draws and the viewer reads back from its own
// window, to measure capture-to-paint latency: 32 square blocks in a row, white for a set bit,
// black for a clear one; 24 bits of milliseconds and an 8-bit check.
#pragma once

#include <stdint.h>

#include <functional>

namespace kelo_host {

inline constexpr int kStampBlocks = 32;
inline constexpr int kStampBlockSize = 16;  // pixels on the shared screen

inline uint32_t StampWord(uint32_t millis) {
  const uint32_t value = millis & 0xFFFFFFu;
  const uint32_t check = ((value >> 16) ^ (value >> 8) ^ value ^ 0x5Au) & 0xFFu;
  return value | (check << 24);
}

// is_white(i): whether block i looks white. False when the check does not match.
inline bool ReadStamp(const std::function<bool(int)>& is_white, uint32_t* millis) {
  uint32_t word = 0;
  for (int i = 0; i < kStampBlocks; ++i) {
    if (is_white(i))
      word |= 1u << i;
  }
  const uint32_t value = word & 0xFFFFFFu;
  if (StampWord(value) != word)
    return false;
  *millis = value;
  return true;
}

// Milliseconds between a stamp and now, modulo the stamp's 24 bits.
inline uint32_t StampAge(uint32_t stamp_millis, uint32_t now_millis) {
  return (now_millis - stamp_millis) & 0xFFFFFFu;
}

}  // namespace kelo_host
