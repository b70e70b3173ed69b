// Small screen-like fixtures and helpers for the codec tests.
#pragma once

#include <stdint.h>

#include <vector>

#include "KeloCodec.h"
#include "codec_pictures.h"

namespace kse::codec_test {

// The system's parameter block: 1, fps, fps, 98, Q, bit rate, 7.
EncodeParam SystemParam(int fps, int q, int bit_rate);

// Deterministic desktop-like picture, packed I420: a background whose shade changes from
// row to row (so an upside-down result cannot pass), lines of dark "text" on a white panel
// that scroll up by `frame` * 3 rows, and a coloured window that moves with the frame index.
std::vector<uint8_t> ScreenPicture(int width, int height, int frame);

struct EncodedFrame {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// Encodes `count` ScreenPicture frames with a new encoder; empty if creation fails. Asserts
// (with gtest) that every frame is produced.
std::vector<EncodedFrame> EncodeSequence(int codec_id, int mode, const EncodeParam& param,
                                         int width, int height, int count);

}  // namespace kse::codec_test
