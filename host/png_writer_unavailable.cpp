// The Windows build has no PNG writer: libpng is not built for Windows.
#include "png_writer.h"

namespace kelo_host {

const char* PngMissing() {
  return "--screenshot is not available in the Windows build: it has no PNG writer (libpng is "
         "not built for Windows)";
}

bool WritePng(const std::string&, int, int, const uint8_t*) {
  return false;
}

}  // namespace kelo_host
