/*
 * Reads the window's whole client area at its current size and hands the pixels to the PNG writer;
 * a failed read returns before WritePng, so no file is touched.
 */
#include "viewer/screenshot.h"

#include <vector>

#include "viewer/png_writer.h"

namespace kelo_host {

bool Screenshot(ViewerWindow& window,
                const std::string& path,
                ExistingFile existing,
                std::string* error) {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  if (!window.ClientSize(&width, &height) || !window.ReadPixels(0, 0, width, height, &rgb)) {
    *error = "could not read the window for the screenshot " + path;
    return false;
  }
  return WritePng(path, existing, width, height, rgb.data(), error);
}

}  // namespace kelo_host
