// Writes 8-bit RGB pictures as PNG files through libpng. The Windows build has no PNG writer
// (libpng is not built for Windows).
#pragma once

#include <stdint.h>

#include <string>

namespace kelo_host {

// Null when this build writes PNG files; otherwise the one line that --screenshot answers
// with.
const char* PngMissing();

// rgb: height rows of width * 3 bytes, top row first. False when the file cannot be written.
bool WritePng(const std::string& path, int width, int height, const uint8_t* rgb);

}  // namespace kelo_host
