/*
 * Turns a caller's bitmap header into the PictureSize from which the encoder derives plane offsets
 * and input length.
 */
#include "picture_format.h"

namespace kse::codec {

bool ParseI420Header(const BITMAPINFOHEADER* header, PictureSize* size) {
  if (header == nullptr || size == nullptr) return false;
  if (header->biSize < sizeof(BITMAPINFOHEADER)) return false;
  if (header->biBitCount != 12 || header->biCompression != kFourccI420) return false;
  const long width = header->biWidth;
  const long height = header->biHeight;
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return false;
  // Chroma planes halve both sides, so an odd side would make width / 2 and ChromaBytes() round
  // down.
  if (width % 2 != 0 || height % 2 != 0) return false;
  if (width * height > kMaxLumaSamples) return false;
  // For 640x480 this must be exactly 460800; zero is refused too.
  if (header->biSizeImage != DWORD(width * height * 12 / 8)) return false;
  size->width = int(width);
  size->height = int(height);
  return true;
}

}  // namespace kse::codec
