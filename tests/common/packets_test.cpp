/*
 * Checks the byte layout of format packets, frame headers and the key-frame request, and the
 * bitmap headers built from a picture size. The packet tests compare written bytes with a literal
 * vector and then read the same buffer back, so a writer and reader that agree on a wrong layout
 * still fail. The other tests feed edge-case sizes to the readers, the description builders and
 * the usability check. The tests share no state and can run in any order.
 */
#include "common/packets.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace kse {
namespace {

TEST(FormatPacket, WritesTheThirteenBytesOfA720pFormat) {
  ScreenPictureFormat format = {1280, 720, 24, 0, 5, 37};
  uint8_t out[kFormatPacketSize];
  WriteFormatPacket(format, out);
  // Multi-byte fields go low byte first: 1280 is 0x0500, written 00 05, and 720 is 0x02D0, written
  // D0 02. The quality 37 is 0x25, followed by three zero bytes.
  const std::vector<uint8_t> expected = {0x01, 0x00, 0x05, 0xD0, 0x02, 0x18, 0x00,
                                         0x05, 0x00, 0x25, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(out, out + kFormatPacketSize), expected);

  ScreenPictureFormat read_back;
  ASSERT_TRUE(ReadFormatPacket(out, sizeof(out), &read_back));
  // The unary plus promotes each field to an int temporary, so the macro does not bind a reference
  // to the field itself and a byte-sized value prints as a number on failure.
  EXPECT_EQ(+read_back.wWidth, 1280);
  EXPECT_EQ(+read_back.wHeight, 720);
  EXPECT_EQ(+read_back.byBitCount, 24);
  EXPECT_EQ(+read_back.wFrameRate, 5);
  EXPECT_EQ(+read_back.nQ, 37);
}

TEST(FramePacket, WritesTheHeaderLittleEndian) {
  // Each byte of 0x01020304 differs, so any swapped order shows. 0x1FF needs two bytes, which
  // proves the key-frame field is not cut to its low byte.
  ScreenPacketHeader header = {SCREEN_PACKET_FRAME, 0x01020304u, 2, 0x1234, 0x1FFu};
  uint8_t out[kFrameHeaderSize];
  WriteFrameHeader(header, out);
  const std::vector<uint8_t> expected = {0x00, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00,
                                         0x34, 0x12, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(out, out + kFrameHeaderSize), expected);
  // Index 13 is the one byte of the expected header that holds 0xFF, so this pins the constant to
  // the low byte of the key-frame field.
  EXPECT_EQ(out[kFrameKeyFrameByte], 0xFF);

  ScreenPacketHeader read_back;
  ASSERT_TRUE(ReadFrameHeader(out, sizeof(out), &read_back));
  EXPECT_EQ(read_back.nKeyFrameCount, 0x01020304u);
  EXPECT_EQ(read_back.nFrameIndex, 2u);
  EXPECT_EQ(read_back.nDataLen, 0x1234);
  EXPECT_EQ(read_back.nKeyFrame, 0x1FFu);
}

TEST(PacketReader, RefusesShortOrForeignPackets) {
  // Each buffer ends exactly where the packet ends, so an overread shows under ASan.
  struct Case {
    // Lengths sit on both sides of each limit: 16 and 17 bytes for a frame, 12 and 13 for a
    // format. The 20 bytes of 0x02 are long enough for either, so there the leading type byte must
    // cause the refusal.
    std::vector<uint8_t> bytes;
    bool frame_ok;
    bool format_ok;
  } cases[] = {
      {{}, false, false},
      {{0x00}, false, false},
      {std::vector<uint8_t>(16, 0x00), false, false},
      {std::vector<uint8_t>(17, 0x00), true, false},
      {{0x01, 0x00, 0x05, 0xD0, 0x02, 0x18, 0x00, 0x05, 0x00, 0x25, 0x00, 0x00}, false, false},
      {{0x01, 0x00, 0x05, 0xD0, 0x02, 0x18, 0x00, 0x05, 0x00, 0x25, 0x00, 0x00, 0x00}, false, true},
      {std::vector<uint8_t>(20, 0x02), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    auto heap = std::make_unique<uint8_t[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), heap.get());
    ScreenPacketHeader header;
    ScreenPictureFormat format;
    EXPECT_EQ(ReadFrameHeader(heap.get(), c.bytes.size(), &header), c.frame_ok);
    EXPECT_EQ(ReadFormatPacket(heap.get(), c.bytes.size(), &format), c.format_ok);
  }
  // The length is sufficient here, so the null data pointer alone must cause the refusal, before
  // anything is written through the null output.
  EXPECT_FALSE(ReadFrameHeader(nullptr, 17, nullptr));
}

TEST(BitmapDescriptions, FollowTheFormat) {
  ScreenPictureFormat format = {1366, 768, 32, 0, 15, 30};
  BITMAPINFOHEADER bih;
  ASSERT_TRUE(MakeI420Description(format.wWidth, format.wHeight, &bih));
  EXPECT_EQ(bih.biSize, 40u);
  EXPECT_EQ(bih.biWidth, 1366);
  EXPECT_EQ(bih.biHeight, 768);
  EXPECT_EQ(bih.biPlanes, 1);
  EXPECT_EQ(bih.biBitCount, 12);
  // The bytes 49 34 32 30 in memory order, the FourCC "I420".
  EXPECT_EQ(bih.biCompression, 0x30323449u);
  // One full-size luma plane and two quarter-size chroma planes: 1366 * 768 * 3 / 2 = 1573632.
  EXPECT_EQ(bih.biSizeImage, 1573632u);
  EXPECT_EQ(bih.biClrUsed, 0u);

  BITMAPINFO bmi;
  ASSERT_TRUE(MakeDisplayDescription(format, &bmi));
  EXPECT_EQ(bmi.bmiHeader.biBitCount, 32);
  EXPECT_EQ(bmi.bmiHeader.biCompression, 0u);
  EXPECT_EQ(bmi.bmiHeader.biHeight, 768);
  // At 32 bits a row is 1366 * 4 bytes, already a multiple of four, so no row padding enters the
  // size.
  EXPECT_EQ(bmi.bmiHeader.biSizeImage, 1366u * 768u * 4u);
  EXPECT_EQ(bmi.bmiColors[0].rgbRed, 0);
}

// The encoder describes every encode size it sets up, a 0 x 0 one (no capture size yet)
// included; a reader's MakeI420Description refuses that one.
TEST(BitmapDescriptions, FillDescribesAnySize) {
  struct Case {
    uint32_t width;
    uint32_t height;
    uint32_t image_size;
  } cases[] = {{1920, 1080, 3110400}, {1360, 768, 1566720}, {0, 0, 0}, {1280, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    BITMAPINFOHEADER bih;
    // The fill pattern makes a field that is never written show up as 0xAB bytes instead of
    // passing as zero.
    memset(&bih, 0xAB, sizeof(bih));
    FillI420Description(c.width, c.height, &bih);
    EXPECT_EQ(bih.biSize, 40u);
    EXPECT_EQ(bih.biWidth, static_cast<LONG>(c.width));
    EXPECT_EQ(bih.biHeight, static_cast<LONG>(c.height));
    EXPECT_EQ(bih.biPlanes, 1);
    EXPECT_EQ(bih.biBitCount, 12);
    EXPECT_EQ(bih.biCompression, 0x30323449u);
    EXPECT_EQ(bih.biSizeImage, c.image_size);
    EXPECT_EQ(bih.biXPelsPerMeter, 0);
    EXPECT_EQ(bih.biYPelsPerMeter, 0);
    EXPECT_EQ(bih.biClrUsed, 0u);
    EXPECT_EQ(bih.biClrImportant, 0u);
  }
  BITMAPINFOHEADER untouched;
  memset(&untouched, 0xAB, sizeof(untouched));
  EXPECT_FALSE(MakeI420Description(0, 0, &untouched));
  // A refusal must leave the caller's header as it was; biSize, which a successful call sets to
  // 40, stands for that here.
  EXPECT_EQ(untouched.biSize, 0xABABABABu);
}

TEST(BitmapDescriptions, RejectImpossibleFormats) {
  struct Case {
    // Width, height and bit count come first. 4096 x 2306 fails on area alone, as both sides are
    // within 4096 and even, while 4098 x 2 fails on its width despite a tiny area. The 2 x 2 case
    // also shows that a zero frame rate and quality do not make a format unusable.
    ScreenPictureFormat format;
    bool usable;
  } cases[] = {
      {{0, 720, 24, 0, 5, 37}, false},
      {{1280, 0, 24, 0, 5, 37}, false},
      {{65535, 65535, 24, 0, 5, 37}, false},  // I420 size 6.4e9 does not fit 32 bits
      {{46000, 46000, 8, 0, 5, 37}, false},   // I420 3.17e9 too large
      {{37837, 37837, 12, 0, 5, 37}, false},  // fits 32 bits, but 1.4e9 pixels
      {{6013, 40260, 24, 0, 5, 37}, false},   // 242 million pixels
      // What the codec can decode, nothing else: each side up to 4096, 4096 x 2304 in all,
      // even sides only.
      {{4096, 2304, 32, 0, 5, 37}, true},
      {{2304, 4096, 32, 0, 5, 37}, true},
      {{4096, 2306, 32, 0, 5, 37}, false},
      {{4098, 2, 32, 0, 5, 37}, false},
      {{20000, 2, 24, 0, 5, 37}, false},      // small in area, wider than any picture coded
      {{1920, 1080, 24, 0, 5, 37}, true},
      {{2, 2, 24, 0, 0, 0}, true},
      {{1, 1, 24, 0, 0, 0}, false},
      {{1281, 720, 24, 0, 5, 37}, false},
      {{1280, 721, 24, 0, 5, 37}, false},
      {{1920, 1080, 0, 0, 5, 37}, true},      // a zero depth is the converter's business
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.format.wWidth} << "x" << int{c.format.wHeight});
    EXPECT_EQ(IsUsableFormat(c.format), c.usable);
  }
}

TEST(KeyFrameRequest, IsFiveBytesEndingInZero) {
  EXPECT_EQ(kKeyFrameRequestSize, 5);
  // The string constructor stops at the first zero byte, so this comparison depends on the
  // terminator that the next check confirms at index 4.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kKeyFrameRequest)), "1234");
  EXPECT_EQ(kKeyFrameRequest[4], 0);
}

}  // namespace
}  // namespace kse
