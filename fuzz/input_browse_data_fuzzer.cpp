// Fuzz target of CScreenBrowseDecode::InputBrowseData with the real codec and converter,
// painting through GDI into a headless memory window.
//
// Input: byte 0 holds the display mode (bits 0-1) and the drawing switch (bit 2); the rest is
// a series of packets, each a 16-bit little-endian length and that many bytes (cut at the
// end of the input). Each packet reaches the decoder in a heap buffer of exactly its length,
// so any read past a packet shows under AddressSanitizer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "common/packets.h"
#include "decoder/ScreenBrowseDecode.h"
#include "fuzz_window.h"

namespace {

class NullCallback : public IScreenBrowseCallback {
 public:
  int SendToPeer(unsigned char*, int, int) override { return 0; }
};

// Formats that are usable but large are skipped: each would cost hundreds of megabytes per
// input and say nothing new. Unusable ones go through, they are refused before any allocation.
bool TooLargeForFuzzing(const uint8_t* packet, size_t length) {
  ScreenPictureFormat format;
  if (!kse::ReadFormatPacket(packet, length, &format)) return false;
  return kse::IsUsableFormat(format) && uint32_t{format.wWidth} * format.wHeight > 640u * 480u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static HWND window = kse::fuzzing::CreateFuzzWindow(160, 120);
  NullCallback callback;
  CScreenBrowseDecode decoder;
  decoder.BeginBrowseDecode(window);
  decoder.SetBrowseCallback(&callback);
  decoder.SetShowMode(static_cast<unsigned char>(data[0] & 3));
  decoder.SetShowOffset(0, 0, (data[0] & 4) == 0);

  size_t pos = 1;
  while (pos + 2 <= size) {
    size_t length = data[pos] | (size_t{data[pos + 1]} << 8);
    pos += 2;
    if (length > size - pos) length = size - pos;
    if (!TooLargeForFuzzing(data + pos, length)) {
      std::unique_ptr<uint8_t[]> packet(new uint8_t[length > 0 ? length : 1]);
      if (length > 0) memcpy(packet.get(), data + pos, length);
      decoder.InputBrowseData(packet.get(), static_cast<int>(length), 0);
    }
    pos += length;
  }
  decoder.EndBrowseDecode();
  return 0;
}
