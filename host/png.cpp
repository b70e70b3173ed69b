/*
 * Writes an RGB picture as a PNG file without a compression library: the scan lines go into zlib
 * stored blocks as they are. WritePng builds the contents of the header, data and end chunks in
 * memory, and Chunk frames each with its length, type and checksum and appends it to the file, so
 * the order of the calls is the order in the file.
 */
#include "png.h"

#include <stdio.h>

#include <vector>

namespace kelo_host {
namespace {

// The inversions on return and on the next entry cancel out, so an earlier result passed as crc
// continues that checksum.
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc = 0) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    ready = true;
  }
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void PutU32Be(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Chunk(FILE* f, const char type[4], const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes;
  PutU32Be(&bytes, static_cast<uint32_t>(data.size()));
  bytes.insert(bytes.end(), type, type + 4);
  bytes.insert(bytes.end(), data.begin(), data.end());
  // The checksum covers type and data but not the 4 length bytes, hence the offset.
  PutU32Be(&bytes, Crc32(bytes.data() + 4, bytes.size() - 4));
  fwrite(bytes.data(), 1, bytes.size(), f);
}

}  // namespace

bool WritePng(const std::string& path, int width, int height, const uint8_t* rgb) {
  if (width <= 0 || height <= 0 || rgb == nullptr) return false;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  fwrite(kSignature, 1, 8, f);

  std::vector<uint8_t> header;
  PutU32Be(&header, static_cast<uint32_t>(width));
  PutU32Be(&header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
  Chunk(f, "IHDR", header);

  // Raw scan lines (filter byte 0), wrapped in zlib stored blocks of at most 65535 bytes.
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(height) * (width * 3 + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb + static_cast<size_t>(y) * width * 3,
               rgb + static_cast<size_t>(y + 1) * width * 3);
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  // 100000 raw bytes make two blocks, 65535 and 34465; the second ends at raw.size() and gets the
  // final flag.
  for (size_t pos = 0; pos < raw.size() || raw.empty();) {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    // The length goes low byte first, then its complement: 34465 (0x86A1) gives A1 86 5E 79.
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
    if (last) break;
  }
  // zlib's Adler-32 runs over the raw bytes, not the block headers, and is stored high byte first.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  PutU32Be(&z, (b << 16) | a);
  Chunk(f, "IDAT", z);
  Chunk(f, "IEND", {});
  return fclose(f) == 0;
}

}  // namespace kelo_host
