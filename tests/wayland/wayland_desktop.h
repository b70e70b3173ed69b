// What the Wayland tests share: they run inside scripts/wayland-session (a headless sway
// with the screen-cast portal; CTest starts one per test), draw with a full-screen Wayland
// window and steer the compositor through swaymsg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kse::wayland_test {

// True when the test runs on a Wayland desktop with a sway to steer.
bool InWaylandSession();
// Runs "swaymsg ARGS" on the session's compositor; true when it succeeded.
bool SwayMsg(const std::string& args);

// The test picture: 8 x 8 cells of light paper, dark ink and some colour, as on a document,
// with a red, blue, green and white 32 x 32 square in the four corners (top left, top right,
// bottom left, bottom right), so that a flipped or shifted picture shows. 0xRRGGBB.
uint32_t TestPicture(int x, int y, int width, int height, int seed);
// The whole picture, top row first.
std::vector<uint32_t> WholeTestPicture(int width, int height, int seed);

}  // namespace kse::wayland_test
