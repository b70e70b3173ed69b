/*
 * Checks for a sway session through the environment, passes commands to sway through the shell,
 * and computes a picture from coordinates and seed alone. A test can therefore draw with
 * TestPicture and later rebuild the same pixels with WholeTestPicture to compare.
 */
#include "wayland_desktop.h"

#include <stdlib.h>

namespace kse::wayland_test {

bool InWaylandSession() {
  const char* wayland = getenv("WAYLAND_DISPLAY");
  const char* sway = getenv("SWAYSOCK");
  return wayland && *wayland && sway && *sway;
}

bool SwayMsg(const std::string& args) {
  const std::string command = "swaymsg " + args + " >/dev/null";
  return system(command.c_str()) == 0;
}

uint32_t TestPicture(int x, int y, int width, int height, int seed) {
  const bool left = x < 32, right = x >= width - 32, top = y < 32, bottom = y >= height - 32;
  if (top && left)
    return 0xFF0000;
  if (top && right)
    return 0x0000FF;
  if (bottom && left)
    return 0x00FF00;
  if (bottom && right)
    return 0xFFFFFF;
  uint32_t state = (static_cast<uint32_t>(x / 8) * 73856093u) ^
                   (static_cast<uint32_t>(y / 8) * 19349663u) ^
                   (static_cast<uint32_t>(seed) * 83492791u);
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  // Pick 0 to 3 makes half of the values paper. 4 to 6 give a grey from 0x20 to 0x7F, and 7 takes
  // the colour from the hash itself. All 64 pixels of a cell share one hash.
  const uint32_t pick = state % 8;
  if (pick < 4)
    return 0xF0F0F0;
  if (pick < 7) {
    const uint32_t g = 0x20 + (state >> 8) % 0x60;
    return (g << 16) | (g << 8) | g;
  }
  return (state >> 8) & 0xFFFFFF;
}

std::vector<uint32_t> WholeTestPicture(int width, int height, int seed) {
  std::vector<uint32_t> screen(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      screen[static_cast<size_t>(y) * width + x] = TestPicture(x, y, width, height, seed);
  return screen;
}

}  // namespace kse::wayland_test
