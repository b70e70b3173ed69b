// The screen stream packets between encoder and decoder, and the key-frame request.
// Every multi-byte field is little-endian; nothing is aligned: the frame header is 17 bytes,
// the format packet 13. Writers and readers work on explicit bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "win32/types.h"

#define SCREEN_PACKET_FRAME 0
#define SCREEN_PACKET_FORMAT 1

// The 17 bytes in front of every compressed frame.
struct ScreenPacketHeader {
  uint8_t byType;           // SCREEN_PACKET_FRAME
  uint32_t nKeyFrameCount;  // key frames sent by the encoder object
  uint32_t nFrameIndex;     // 1 at a key frame, then 2, 3, ...
  int32_t nDataLen;         // bytes of compressed frame that follow
  uint32_t nKeyFrame;       // non-zero for a key frame
};

#pragma pack(push, 1)
// The 12-byte body of a format packet, in wire order (compared byte for byte by readers).
struct ScreenPictureFormat {
  uint16_t wWidth;
  uint16_t wHeight;
  uint8_t byBitCount;
  uint8_t byReserved;
  uint16_t wFrameRate;
  int32_t nQ;
};
#pragma pack(pop)
static_assert(sizeof(ScreenPictureFormat) == 12, "ScreenPictureFormat is 12 bytes");

namespace kse {

inline constexpr size_t kFrameHeaderSize = 17;
inline constexpr size_t kFormatRecordSize = 12;
inline constexpr size_t kFormatPacketSize = 13;
inline constexpr size_t kFrameKeyFrameByte = 13;  // low byte of nKeyFrame in a frame packet

// "1234" and a zero byte, sent from viewer to sender.
inline constexpr uint8_t kKeyFrameRequest[5] = {0x31, 0x32, 0x33, 0x34, 0x00};
inline constexpr int kKeyFrameRequestSize = 5;

// FOURCC of the 12-bit I420 bitmap description.
inline constexpr DWORD kFourccI420 = 0x30323449;

// Writes the 17 header bytes to out.
void WriteFrameHeader(const ScreenPacketHeader& header, uint8_t out[kFrameHeaderSize]);
// Writes the whole 13-byte format packet (type byte 1 and the record) to out.
void WriteFormatPacket(const ScreenPictureFormat& format, uint8_t out[kFormatPacketSize]);

// Parses a frame header; false when the packet is shorter than 17 bytes or not a frame.
bool ReadFrameHeader(const uint8_t* packet, size_t length, ScreenPacketHeader* header);
// Parses the record of a format packet; false when shorter than 13 bytes or not a format.
bool ReadFormatPacket(const uint8_t* packet, size_t length, ScreenPictureFormat* format);

// The compressed-picture description of a w x h picture: header size 40, w x h, 1 plane,
// 12 bits, "I420", image size w * h * 12 / 8, every other field 0. Written for any size the
// caller vouches for (the encoder's sizes are at most 1920 x 1080, also 0 x 0).
void FillI420Description(uint32_t width, uint32_t height, BITMAPINFOHEADER* bih);
// The same description for a format a reader takes from the wire. False (and nothing
// written) when w or h is 0 or a size does not fit a signed 32-bit count.
bool MakeI420Description(uint32_t width, uint32_t height, BITMAPINFOHEADER* bih);
// The display description of a format: w x h, byBitCount bits, BI_RGB, image size
// byBitCount * w * h / 8, one zero colour entry. False as above.
bool MakeDisplayDescription(const ScreenPictureFormat& format, BITMAPINFO* bmi);
// Largest picture a reader takes into use: what the codec decodes at most, each side up to
// 4096 and 4096 x 2304 pixels in all (about 14 MB of I420 and 38 MB of 32-bit RGB).
// Encoders of this system send at most 1920 x 1080; the bound keeps one 13-byte packet from
// making a viewer allocate gigabytes, or set up for a picture that can never be decoded.
inline constexpr int kMaxFormatSide = 4096;
inline constexpr int64_t kMaxFormatPixels = 4096 * 2304;

// True when the format can be taken into use: width and height even (H.264 in 4:2:0
// codes no odd size), non-zero and within the bounds above, and both descriptions' sizes
// fit a signed 32-bit count.
bool IsUsableFormat(const ScreenPictureFormat& format);

}  // namespace kse
