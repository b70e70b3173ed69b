// The viewer's screenshot: its window's client area as a PNG file (png_writer.h).
#pragma once

#include <string>

#include "system/user_files.h"
#include "viewer/viewer_window.h"

namespace kelo_host {

// Writes a PNG of the window's client area, created as user_files.h says (existing says what
// an existing name gets). False with a one-line error when it cannot be read or written.
bool Screenshot(ViewerWindow& window,
                const std::string& path,
                ExistingFile existing,
                std::string* error);

}  // namespace kelo_host
