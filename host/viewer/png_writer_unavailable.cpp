// The Windows build has no PNG writer: libpng is not built for Windows.
#include "viewer/png_writer.h"

namespace kelo_host {

const char* PngMissing() {
  return "--screenshot is not available in the Windows build: it has no PNG writer (libpng is "
         "not built for Windows)";
}

bool MayWritePng(const std::string&, ExistingFile, std::string* error) {
  *error = PngMissing();
  return false;
}

bool WritePng(const std::string&, ExistingFile, int, int, const uint8_t*, std::string* error) {
  *error = PngMissing();
  return false;
}

}  // namespace kelo_host
