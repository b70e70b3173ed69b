#include "cli/options.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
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

namespace {

// Decimal digits in their shortest spelling (no sign, no leading zero), up to INT_MAX.
bool ReadNumber(const char** p, int* value) {
  const char* q = *p;
  if (*q < '0' || *q > '9' || (q[0] == '0' && q[1] >= '0' && q[1] <= '9'))
    return false;
  long long v = 0;
  while (*q >= '0' && *q <= '9') {
    v = v * 10 + (*q++ - '0');
    if (v > INT_MAX)
      return false;
  }
  *value = static_cast<int>(v);
  *p = q;
  return true;
}

// An offset: + or - and a number. *negative tells a -.
bool ReadOffset(const char** p, int* value, bool* negative) {
  if (**p != '+' && **p != '-')
    return false;
  *negative = **p == '-';
  ++*p;
  return ReadNumber(p, value);
}

}  // namespace

// The geometries that X11's XParseGeometry reads, in their plain spelling only: the text
// must be exactly [=][WxH][(+|-)X[(+|-)Y]] with numbers as they are printed, so that no part
// of it is read only up to a character that does not fit.
bool ParseGeometry(const char* text, Geometry* geometry) {
  if (text == nullptr)
    return false;
  const char* p = text[0] == '=' ? text + 1 : text;
  if (*p == '\0')
    return false;
  int width = 0, height = 0, x = 0, y = 0;
  bool x_negative = false, y_negative = false;
  const bool has_size = *p != '+' && *p != '-';
  if (has_size) {
    if (!ReadNumber(&p, &width) || (*p != 'x' && *p != 'X'))
      return false;
    ++p;
    if (!ReadNumber(&p, &height))
      return false;
  }
  const bool has_x = *p != '\0';
  if (has_x && !ReadOffset(&p, &x, &x_negative))
    return false;
  const bool has_y = *p != '\0';
  if (has_y && !ReadOffset(&p, &y, &y_negative))
    return false;
  if (*p != '\0')
    return false;
  if (has_size && (width < 64 || width > 8192 || height < 64 || height > 8192))
    return false;
  if (has_size) {
    geometry->width = width;
    geometry->height = height;
  }
  if (has_x) {
    geometry->x = x;
    geometry->x_negative = x_negative;
  }
  if (has_y) {
    geometry->y = y;
    geometry->y_negative = y_negative;
  }
  return true;
}

}  // namespace kelo_host
