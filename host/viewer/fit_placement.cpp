#include "viewer/fit_placement.h"

namespace kelo_host {

Fit FitPlacement(int cw, int ch, int w, int h) {
  const float sx = static_cast<float>(cw * 1.0 / w);
  const float sy = static_cast<float>(ch * 1.0 / h);
  const float s = sy < sx ? sy : sx;
  // int * float is computed in single precision, as the scale is stored.
  const int dw = static_cast<int>(w * s), dh = static_cast<int>(h * s);
  return {s, (cw - dw) / 2, (ch - dh) / 2};
}

}  // namespace kelo_host
