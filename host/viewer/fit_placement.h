// Where the library paints a picture in fit mode, as a host computes it: kelo-view sizes its
// window to the picture's aspect ratio with it and finds the content's time stamp in the
// window by it.
//
// The rule is the decoder's own (one single-precision scale for both directions, the smaller
// one; sizes truncated toward zero; centred), and the arguments come in the decoder's order,
// the client area first. The host keeps its own copy because it is built from include/ and
// the shipped libraries only, and the decoder's rule lives in its internal header: a copy
// here is what any host would write from the library's documented behaviour, and a stamp
// that is no longer found where this rule says shows a drift between the two.
#pragma once

namespace kelo_host {

struct Fit {
  float scale;  // picture pixels to client pixels
  int x, y;     // the picture's top left corner in the client area
};

// A picture of w x h in a client area of cw x ch; w and h are positive.
Fit FitPlacement(int cw, int ch, int w, int h);

}  // namespace kelo_host
