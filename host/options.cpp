#include "options.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

namespace kelo_host {

bool ParseLong(const char* text, long lo, long hi, long* out) {
  if (text == nullptr || *text == '\0' || *text == ' ' || *text == '+')
    return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
    return false;
  *out = v;
  return true;
}

bool ParseSeconds(const char* text, double lo, double hi, double* out) {
  if (text == nullptr)
    return false;
  // Digits with an optional fraction only: strtod alone would also take "1e3", "inf", "0x10"
  // and leading spaces.
  const char* p = text;
  int digits = 0;
  while (*p >= '0' && *p <= '9')
    ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9')
      ++p, ++digits;
  }
  if (digits == 0 || *p != '\0')
    return false;
  const double v = strtod(text, nullptr);
  if (!isfinite(v) || v < lo || v > hi)
    return false;
  *out = v;
  return true;
}

bool ParsePoint(const char* text, int* x, int* y) {
  if (text == nullptr)
    return false;
  const std::string s = text;
  const size_t comma = s.find(',');
  if (comma == std::string::npos)
    return false;
  long a = 0, b = 0;
  if (!ParseLong(s.substr(0, comma).c_str(), 0, 32767, &a) ||
      !ParseLong(s.substr(comma + 1).c_str(), 0, 32767, &b)) {
    return false;
  }
  *x = static_cast<int>(a);
  *y = static_cast<int>(b);
  return true;
}

bool ParseGeometry(const char* text, Geometry* geometry) {
  if (text == nullptr || *text == '\0')
    return false;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0;
  // XParseGeometry stops at the first character it does not know and still reports the
  // fields it found: it is taken only when its fields spell out the whole text again.
  const int mask = XParseGeometry(text, &x, &y, &width, &height);
  if (mask == NoValue)
    return false;
  std::string spelled;
  if (mask & WidthValue)
    spelled += std::to_string(width);
  if (mask & HeightValue)
    spelled += "x" + std::to_string(height);
  if (mask & XValue) {
    spelled += (mask & XNegative) ? "-" : "+";
    spelled += std::to_string(x < 0 ? -x : x);
  }
  if (mask & YValue) {
    spelled += (mask & YNegative) ? "-" : "+";
    spelled += std::to_string(y < 0 ? -y : y);
  }
  std::string given = text[0] == '=' ? text + 1 : text;
  for (char& c : given)
    c = c == 'X' ? 'x' : c;
  if (spelled != given)
    return false;
  if (((mask & WidthValue) != 0) != ((mask & HeightValue) != 0))
    return false;
  if ((mask & WidthValue) && (width < 64 || width > 8192 || height < 64 || height > 8192)) {
    return false;
  }
  if (mask & WidthValue) {
    geometry->width = static_cast<int>(width);
    geometry->height = static_cast<int>(height);
  }
  if (mask & XValue) {
    geometry->x = x < 0 ? -x : x;
    geometry->x_negative = (mask & XNegative) != 0;
  }
  if (mask & YValue) {
    geometry->y = y < 0 ? -y : y;
    geometry->y_negative = (mask & YNegative) != 0;
  }
  return true;
}

std::string DescribeMs(int ms) {
  if (ms < 1000)
    return std::to_string(ms) + " ms";
  if (ms % 1000 == 0)
    return std::to_string(ms / 1000) + " s";
  char text[32];
  snprintf(text, sizeof(text), "%.1f s", ms / 1000.0);
  return text;
}

}  // namespace kelo_host
