// Helpers of the decoder tests: packets as bytes, a recording host callback, pictures whose
// corners, rows and columns differ, and the headless memory window of the Win32 layer.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KeloScreenEncode/ScreenBrowseDecode.h"
#include "win32/types.h"

namespace kse::testing {

// A 13-byte format packet, little-endian, written out by hand.
std::vector<uint8_t> FormatPacketBytes(uint16_t width,
                                       uint16_t height,
                                       uint8_t bits,
                                       uint16_t frame_rate,
                                       int32_t q,
                                       uint8_t reserved = 0);
// A frame packet: 17 header bytes, then the payload. data_len is the header's nDataLen.
std::vector<uint8_t> FramePacketBytes(uint32_t key_frame,
                                      const std::vector<uint8_t>& payload,
                                      int32_t data_len);
inline std::vector<uint8_t> FramePacketBytes(uint32_t key_frame,
                                             const std::vector<uint8_t>& payload) {
  return FramePacketBytes(key_frame, payload, static_cast<int32_t>(payload.size()));
}

// Feeds one packet from a buffer that ends exactly where the packet ends.
void Feed(IScreenBrowseDecode* decoder, const std::vector<uint8_t>& packet);

// The host's callback, recording every SendToPeer call.
class RecordingCallback : public IScreenBrowseCallback {
 public:
  struct Call {
    std::vector<uint8_t> bytes;
    int length;
    int flag;
    std::thread::id thread;  // the thread the call came on
  };
  int SendToPeer(unsigned char* data, int length, int flag) override;
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Colours as 0xRRGGBB.
inline constexpr uint32_t kWhite = 0xFFFFFF;
inline constexpr uint32_t kGray = 0x404040;
inline constexpr uint32_t kCornerTopLeft = 0xFF0000;
inline constexpr uint32_t kCornerTopRight = 0x00FF00;
inline constexpr uint32_t kCornerBottomLeft = 0x0000FF;
inline constexpr uint32_t kCornerBottomRight = 0x000000;
inline constexpr int kCornerBlock = 16;  // side of the solid corner blocks, in picture pixels

// True when every channel of two 0xRRGGBB colours differs by at most tolerance: scaled
// paints (HALFTONE) round solid colours by a few steps.
bool NearColour(uint32_t a, uint32_t b, int tolerance = 4);

// Colour of picture pixel (column x, row y from the top) outside the corner blocks: every
// row and column differs, and none is white.
uint32_t PatternColour(int x, int y);
// The expected colour of picture pixel (x, y) from the top, corner blocks included.
uint32_t PictureColour(int width, int height, int x, int y);
// The picture as a bottom-up DIB of 24 or 32 bits with DWORD-aligned rows.
std::vector<uint8_t> MakePictureDib(int width, int height, int bits);

// Decoded I420 pictures as the codec leaves them in the decode buffer: packed planes (Y rows
// of w bytes, U and V rows of w / 2), bottom row first.
//
// A picture whose every row of every plane differs: the first two bytes of a row carry its
// plane and its number counted from the top, the rest a pattern that varies along the row.
// Byte of plane (0 Y, 1 U, 2 V), row from the top and column.
uint8_t RowPatternByte(int plane, int row, int column);
std::vector<uint8_t> MakeRowPatternI420(int width, int height);
// PictureColour as I420 (libyuv's conversion of the top-down picture), then stored bottom
// row first.
std::vector<uint8_t> MakePictureI420(int width, int height);
// A flat picture of one Y, U and V value.
std::vector<uint8_t> MakeFlatI420(int width, int height, uint8_t y, uint8_t u, uint8_t v);
// The independent oracle of a blit of such a picture shown upright: libyuv's conversion of
// its top-down rows, as top-down 0xRRGGBB pixels.
std::vector<uint32_t> UprightRgb(const std::vector<uint8_t>& decoded, int width, int height);

// Makes the next DirectDraw set-up fail at its first step (as on a machine without
// DirectDraw), so that the decoder whose format change runs it paints through GDI for good;
// false clears this and every other DirectDraw test control. On Windows the system's
// DirectDraw cannot be made to fail: true skips the test where it would present (effective
// from SetUp; a test body checks IsSkipped() after it).
void SetDirectDrawUnavailable(bool unavailable);
// Whether the DirectDraw presenter can work: clears the DirectDraw test controls and answers
// true; on Windows false where the system's DirectDraw refuses I420 surfaces (Wine).
bool DirectDrawCanPresent();

// A headless memory window of the layer whose pixels the test reads back; records the
// WM_BROWSE_PICSIZE messages that reach its procedure. On Windows a window of the test on
// the desktop, read back through its device context.
class MemoryWindow {
 public:
  struct Message {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
  };
  // A client area of width x height whose top-left corner is at (x, y) on the screen.
  MemoryWindow(int width, int height, int x = 0, int y = 0);
  ~MemoryWindow();
  MemoryWindow(const MemoryWindow&) = delete;
  MemoryWindow& operator=(const MemoryWindow&) = delete;

  bool ok() const { return hwnd_ != nullptr; }
  HWND hwnd() const { return hwnd_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Client pixel as 0xRRGGBB.
  uint32_t Pixel(int x, int y) const;
  // The whole client area, top-down rows of 0xRRGGBB; empty when it cannot be read.
  std::vector<uint32_t> Pixels() const;
  // Fills the client area through GDI.
  void Fill(uint32_t rgb);
  std::vector<Message> messages() const;

 private:
#ifdef _WIN32
  struct Impl;
  std::unique_ptr<Impl> impl_;
#else
  static LRESULT CALLBACK Procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
#endif
  HWND hwnd_ = nullptr;
  int width_;
  int height_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

}  // namespace kse::testing
