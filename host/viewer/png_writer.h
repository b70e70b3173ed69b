// Writes 8-bit RGB pictures as PNG files through libpng. The Windows build has no PNG writer
// (libpng is not built for Windows).
#pragma once

#include <stdint.h>

#include <string>

#include "system/user_files.h"

namespace kelo_host {

// Null when this build writes PNG files; otherwise the one line that --screenshot answers
// with.
const char* PngMissing();

// Whether WritePng could create path now (MayCreatePrivateFile): for a program that writes
// its screenshot only at its end, to refuse the name at its start. False with a one-line
// error.
bool MayWritePng(const std::string& path, ExistingFile existing, std::string* error);

// rgb: height rows of width * 3 bytes, top row first. The file is created as user_files.h
// says (new, mode 0600, never through a symbolic link; existing says what an existing name
// gets). False with a one-line error when it cannot be written.
bool WritePng(const std::string& path,
              ExistingFile existing,
              int width,
              int height,
              const uint8_t* rgb,
              std::string* error);

}  // namespace kelo_host
