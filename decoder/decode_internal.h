// Internals shared by the translation units of CScreenBrowseDecode: the log source name and
// the placement rules that both presenters follow.
#pragma once

// Logical source file named in every log line of the decoder.
constexpr char kLogSourceFile[] = "ScreenBrowseDecode.cpp";

namespace kse::decoder {

// Where a picture of w x h lands in a client area of cw x ch, in client coordinates.
struct Placement {
  int x;
  int y;
  int width;
  int height;
};

// An offset of SHOW_MODE_ACTUAL kept within 0 .. side: a host's value out of range shows the
// nearest edge, and no placement arithmetic can overflow.
inline int ClampOffset(int offset, int side) {
  return offset < 0 ? 0 : (offset > side ? side : offset);
}

// One-to-one origin: centred where the picture is smaller than the client area, else 0.
inline Placement OneToOneOrigin(int cw, int ch, int w, int h) {
  return Placement{w < cw ? (cw - w) / 2 : 0, h < ch ? (ch - h) / 2 : 0, w, h};
}

// Fit: one single-precision scale for both directions (the smaller one), sizes truncated
// toward zero, centred. w and h are positive (formats with a zero side are refused).
inline Placement FitPlacement(int cw, int ch, int w, int h) {
  const float sx = static_cast<float>((cw * 1.0) / w);
  const float sy = static_cast<float>((ch * 1.0) / h);
  const float s = sy < sx ? sy : sx;
  // int * float is computed in single precision, as the scale is stored.
  const int dw = static_cast<int>(static_cast<float>(w) * s);
  const int dh = static_cast<int>(static_cast<float>(h) * s);
  return Placement{(cw - dw) / 2, (ch - dh) / 2, dw, dh};
}

}  // namespace kse::decoder
