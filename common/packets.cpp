#include "common/packets.h"

#include <string.h>

namespace kse {
namespace {

// Shifting makes the result independent of the host's byte order and alignment: 1920, or 0x0780,
// is stored as 80 07.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened before its shift, because 0x80 or more shifted left by 24 would not fit a
  // signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// w * h * bits / 8 in 64 bits; the caller checks it against the signed 32-bit range.
int64_t ImageSize(uint32_t width, uint32_t height, uint32_t bits) {
  return static_cast<int64_t>(width) * height * bits / 8;
}

bool FitsInt32(int64_t v) { return v >= 0 && v <= INT32_MAX; }

}  // namespace

void WriteFrameHeader(const ScreenPacketHeader& header, uint8_t out[kFrameHeaderSize]) {
  out[0] = header.byType;
  PutU32(out + 1, header.nKeyFrameCount);
  PutU32(out + 5, header.nFrameIndex);
  // The cast keeps the bit pattern, so ReadFrameHeader recovers the same signed value.
  PutU32(out + 9, static_cast<uint32_t>(header.nDataLen));
  PutU32(out + 13, header.nKeyFrame);
}

void WriteFormatPacket(const ScreenPictureFormat& format, uint8_t out[kFormatPacketSize]) {
  out[0] = SCREEN_PACKET_FORMAT;
  PutU16(out + 1, format.wWidth);
  PutU16(out + 3, format.wHeight);
  out[5] = format.byBitCount;
  out[6] = format.byReserved;
  PutU16(out + 7, format.wFrameRate);
  PutU32(out + 9, static_cast<uint32_t>(format.nQ));
}

// Leaves header untouched on failure. Only the 17 header bytes have to be present: nDataLen is
// returned as sent and is not compared with length.
bool ReadFrameHeader(const uint8_t* packet, size_t length, ScreenPacketHeader* header) {
  if (packet == nullptr || length < kFrameHeaderSize || packet[0] != SCREEN_PACKET_FRAME) {
    return false;
  }
  header->byType = packet[0];
  header->nKeyFrameCount = GetU32(packet + 1);
  header->nFrameIndex = GetU32(packet + 5);
  header->nDataLen = static_cast<int32_t>(GetU32(packet + 9));
  header->nKeyFrame = GetU32(packet + 13);
  return true;
}

bool ReadFormatPacket(const uint8_t* packet, size_t length, ScreenPictureFormat* format) {
  if (packet == nullptr || length < kFormatPacketSize || packet[0] != SCREEN_PACKET_FORMAT) {
    return false;
  }
  format->wWidth = GetU16(packet + 1);
  format->wHeight = GetU16(packet + 3);
  format->byBitCount = packet[5];
  format->byReserved = packet[6];
  format->wFrameRate = GetU16(packet + 7);
  format->nQ = static_cast<int32_t>(GetU32(packet + 9));
  return true;
}

void FillI420Description(uint32_t width, uint32_t height, BITMAPINFOHEADER* bih) {
  memset(bih, 0, sizeof(*bih));
  bih->biSize = sizeof(BITMAPINFOHEADER);
  bih->biWidth = static_cast<LONG>(width);
  bih->biHeight = static_cast<LONG>(height);
  bih->biPlanes = 1;
  bih->biBitCount = 12;
  bih->biCompression = kFourccI420;
  bih->biSizeImage = static_cast<DWORD>(ImageSize(width, height, 12));
}

bool MakeI420Description(uint32_t width, uint32_t height, BITMAPINFOHEADER* bih) {
  const int64_t size = ImageSize(width, height, 12);
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX || !FitsInt32(size)) {
    return false;
  }
  FillI420Description(width, height, bih);
  return true;
}

bool MakeDisplayDescription(const ScreenPictureFormat& format, BITMAPINFO* bmi) {
  const int64_t size = ImageSize(format.wWidth, format.wHeight, format.byBitCount);
  if (format.wWidth == 0 || format.wHeight == 0 || !FitsInt32(size)) return false;
  memset(bmi, 0, sizeof(*bmi));
  bmi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi->bmiHeader.biWidth = format.wWidth;
  bmi->bmiHeader.biHeight = format.wHeight;
  bmi->bmiHeader.biPlanes = 1;
  bmi->bmiHeader.biBitCount = format.byBitCount;
  bmi->bmiHeader.biCompression = BI_RGB;
  bmi->bmiHeader.biSizeImage = static_cast<DWORD>(size);
  return true;
}

bool IsUsableFormat(const ScreenPictureFormat& format) {
  // Zero counts as even and passes here; the description builders reject it below.
  if (format.wWidth % 2 != 0 || format.wHeight % 2 != 0) return false;
  if (format.wWidth > kMaxFormatSide || format.wHeight > kMaxFormatSide) return false;
  // The side limit alone would admit 4096x4096, which is 16777216 pixels against the 9437184
  // allowed.
  if (static_cast<int64_t>(format.wWidth) * format.wHeight > kMaxFormatPixels) return false;
  // Scratch outputs: only the builders' return values matter here.
  BITMAPINFOHEADER bih;
  BITMAPINFO bmi;
  return MakeI420Description(format.wWidth, format.wHeight, &bih) &&
         MakeDisplayDescription(format, &bmi);
}

}  // namespace kse
