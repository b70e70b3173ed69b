// Helpers shared by the translation units of CScreenShareEncode. Not installed.
#pragma once

#include "win32/kernel.h"

// Logical source file of every encoder log line, whichever file the line is in.
inline constexpr char kLogSourceFile[] = "ScreenShareEncode.cpp";

namespace kse {

// Share-mode values.
inline constexpr int kShareModeDesktop = 3;
// Version codes of the operating system.
inline constexpr int kOSVersion62 = 62;
inline constexpr int kOSVersion61 = 61;
inline constexpr int kOSVersion51 = 51;
// Largest compressed frame that fits m_sendBuf behind the 4 spare bytes and the header.
inline constexpr int kMaxCompressedFrame = 1920 * 1080 * 3 + 100 - 4 - 17;
// Largest picture area of the new path.
inline constexpr long long kMaxCaptureArea = 1920LL * 1080LL;

// Size the codec encodes a legacy capture of width x height at: larger than 1920 x 1080 is
// encoded at 1920 x 1080, 1400 x 1048 at 1360 x 768, any other size as it is.
inline void FitLegacyEncodeSize(int width, int height, int* encode_width, int* encode_height) {
  if (width > 1920 || height > 1080) {
    *encode_width = 1920;
    *encode_height = 1080;
  } else if (width == 1400 && height == 1048) {
    *encode_width = 1360;
    *encode_height = 768;
  } else {
    *encode_width = width;
    *encode_height = height;
  }
}

}  // namespace kse
