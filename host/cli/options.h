// Strict value parsing for the demo programs' options: a value is taken whole or refused,
// never read up to the first character that does not fit.
#pragma once

#include <string>

namespace kelo_host {

// A decimal integer from lo to hi, nothing before or after it.
bool ParseLong(const char* text, long lo, long hi, long* out);
// A decimal number (digits with an optional fraction) from lo to hi.
bool ParseSeconds(const char* text, double lo, double hi, double* out);
// "X,Y" with two integers from 0 to 32767.
bool ParsePoint(const char* text, int* x, int* y);

// The window placement of --geometry in X11's own syntax (WxH, WxH+X+Y, +X+Y, with - for
// offsets from the right or bottom), each size from 64 to 8192. Fields the text leaves out
// keep their values. x_negative/y_negative tell that an offset counts from the far edge.
struct Geometry {
  int x = 0, y = 0, width = 1000, height = 700;
  bool x_negative = false, y_negative = false;
};
bool ParseGeometry(const char* text, Geometry* geometry);

}  // namespace kelo_host
