/*
 * Drains the window's events and turns them into calls on the decoder and fields of the shared
 * ViewState. Picture and client sizes are stored as their events arrive, and the scroll limits are
 * worked out from them at the next key. The scroll offsets live here and are passed on whole each
 * time, so the decoder gets positions, not steps.
 */
#include "viewer/window_controls.h"

#include <stdio.h>

#include <algorithm>
#include <string>

#include "system/clock.h"
#include "viewer/fit_placement.h"

namespace kelo_host {
namespace {

constexpr int kScrollStep = 64;
// Lower bound for each side when the window is resized, so that a tiny picture still leaves a
// usable window.
constexpr int kSmallestSide = 64;
constexpr int kPictureLinesPerSecond = 5;

}  // namespace

WindowControls::WindowControls(const Geometry& requested,
                               IScreenBrowseDecode* decoder,
                               ViewState* state)
    : requested_width_(requested.width),
      requested_height_(requested.height),
      decoder_(decoder),
      state_(state),
      picture_lines_(stdout, kPictureLinesPerSecond, "kelo-view", "picture sizes") {}

void WindowControls::HandleKey(ViewerKey key) {
  // -1 stands for a key that is not a display mode. Mode keys return early and leave the scroll
  // offsets as they are.
  int mode = -1;
  if (key == ViewerKey::kFit)
    mode = SHOW_MODE_FIT;
  if (key == ViewerKey::kActual)
    mode = SHOW_MODE_ACTUAL;
  if (key == ViewerKey::kStretch)
    mode = SHOW_MODE_STRETCH;
  if (mode >= 0) {
    state_->fit_mode = mode == SHOW_MODE_FIT;
    decoder_->SetShowMode(static_cast<unsigned char>(mode));
    return;
  }
  if (key == ViewerKey::kLeft)
    offset_x_ -= kScrollStep;
  if (key == ViewerKey::kRight)
    offset_x_ += kScrollStep;
  if (key == ViewerKey::kUp)
    offset_y_ -= kScrollStep;
  if (key == ViewerKey::kDown)
    offset_y_ += kScrollStep;
  // The decoder shows an offset beyond the picture at its nearest edge: keep the offsets
  // inside it, so that scrolling back answers at once.
  offset_x_ = std::clamp(offset_x_, 0, std::max(0, state_->pic_w - state_->client_w));
  // A 1080-line picture in a 720-line window allows 0 to 360, so a step from 320 stops at 360
  // instead of 384. The max keeps the range valid when the picture is smaller than the window.
  offset_y_ = std::clamp(offset_y_, 0, std::max(0, state_->pic_h - state_->client_h));
  decoder_->SetShowOffset(offset_x_, offset_y_, TRUE);
}

bool WindowControls::HandleEvents(ViewerWindow& window) {
  const int64_t now_ms = NowMs();
  // Runs on each call, even when no event is waiting, so held-back lines do not depend on another
  // size change.
  picture_lines_.Flush(now_ms);
  ViewerEvent e;
  while (window.NextEvent(&e)) {
    switch (e.kind) {
      case ViewerEvent::kPictureSize: {
        state_->pic_w = e.width;
        state_->pic_h = e.height;
        // The window takes the picture's aspect ratio within the requested size.
        const Fit fit = FitPlacement(requested_width_, requested_height_, e.width, e.height);
        window.Resize(std::max(kSmallestSide, static_cast<int>(e.width * fit.scale)),
                      std::max(kSmallestSide, static_cast<int>(e.height * fit.scale)));
        picture_lines_.Print(now_ms, "kelo-view: picture " + std::to_string(e.width) + "x" +
                                         std::to_string(e.height));
        break;
      }
      case ViewerEvent::kResized:
        state_->client_w = e.width;
        state_->client_h = e.height;
        break;
      case ViewerEvent::kClose:
        // Events behind this one stay unhandled, as the viewer is ending.
        return false;
      case ViewerEvent::kExposed:
        // Nothing has scrolled; the same offsets are sent again because the window needs its
        // picture back.
        decoder_->SetShowOffset(offset_x_, offset_y_, TRUE);
        break;
      case ViewerEvent::kKey:
        if (e.key == ViewerKey::kQuit)
          return false;
        HandleKey(e.key);
        break;
    }
  }
  return true;
}

}  // namespace kelo_host
