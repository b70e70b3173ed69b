// I420 pictures and the DirectDraw set-up of a viewer, for the DirectDraw tests.
#pragma once

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <string.h>

#include <vector>

#include "win32/windows.h"

namespace kse::testing {

// A packed I420 picture (rows of w bytes): every Y row, U row and V row differs, and the
// columns differ in Y, so that pitch, flips and shifts show.
struct I420 {
  int w = 0, h = 0;
  std::vector<uint8_t> data;
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return data.data() + w * h; }
  uint8_t* v() { return u() + ((w + 1) / 2) * ((h + 1) / 2); }
  int cw() const { return (w + 1) / 2; }
  int ch() const { return (h + 1) / 2; }
};

I420 MakeI420(int w, int h) {
  I420 p;
  p.w = w;
  p.h = h;
  p.data.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(p.cw()) * p.ch());
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) p.y()[r * w + c] = static_cast<uint8_t>(20 + (r * 11 + c * 3) % 210);
  for (int r = 0; r < p.ch(); ++r)
    for (int c = 0; c < p.cw(); ++c) {
      p.u()[r * p.cw() + c] = static_cast<uint8_t>(40 + (r * 23 + c * 5) % 170);
      p.v()[r * p.cw() + c] = static_cast<uint8_t>(200 - (r * 17 + c * 7) % 150);
    }
  return p;
}

// A uniform I420 picture in four quadrants of colours (Y, U, V).
I420 MakeQuadrants(int w, int h) {
  static const uint8_t yuv[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};
  I420 p;
  p.w = w;
  p.h = h;
  p.data.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(p.cw()) * p.ch());
  auto q = [&](int c, int r, int cw, int ch) { return (c >= cw / 2 ? 1 : 0) + (r >= ch / 2 ? 2 : 0); };
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) p.y()[r * w + c] = yuv[q(c, r, w, h)][0];
  for (int r = 0; r < p.ch(); ++r)
    for (int c = 0; c < p.cw(); ++c) {
      p.u()[r * p.cw() + c] = yuv[q(c, r, p.cw(), p.ch())][1];
      p.v()[r * p.cw() + c] = yuv[q(c, r, p.cw(), p.ch())][2];
    }
  return p;
}

// The independent oracle: libyuv's own conversion of the packed picture, as 0x00RRGGBB.
std::vector<uint32_t> Oracle(I420& p) {
  std::vector<uint32_t> argb(static_cast<size_t>(p.w) * p.h);
  libyuv::I420ToARGB(p.y(), p.w, p.u(), p.cw(), p.v(), p.cw(),
                     reinterpret_cast<uint8_t*>(argb.data()), p.w * 4, p.w, p.h);
  for (uint32_t& c : argb) c &= 0xFFFFFF;
  return argb;
}

// What the decoder's presenter builds, step by step; the result of each step.
struct DirectDrawSet {
  IDirectDraw7* dd = nullptr;
  IDirectDrawSurface7* primary = nullptr;
  IDirectDrawClipper* clipper = nullptr;
  IDirectDrawSurface7* draw = nullptr;
  uint8_t* bits = nullptr;
  LONG pitch = 0;
  DDCAPS caps{};
  std::vector<HRESULT> results;

  bool Build(HWND hwnd, int w, int h) {
    auto step = [&](HRESULT hr) {
      results.push_back(hr);
      return SUCCEEDED(hr);
    };
    if (!step(DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&dd), IID_IDirectDraw7,
                                 nullptr)))
      return false;
    if (!step(dd->SetCooperativeLevel(hwnd, DDSCL_NORMAL))) return false;
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE | DDSCAPS_VIDEOMEMORY;
    if (!step(dd->CreateSurface(&desc, &primary, nullptr))) return false;
    if (!step(dd->CreateClipper(0, &clipper, nullptr))) return false;
    if (!step(clipper->SetHWnd(0, hwnd))) return false;
    if (!step(primary->SetClipper(clipper))) return false;
    caps.dwSize = 380;
    if (!step(dd->GetCaps(&caps, nullptr))) return false;
    desc = DDSURFACEDESC2{};
    desc.dwSize = 124;  // the size a 32-bit build uses is accepted too
    desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    desc.dwWidth = w;
    desc.dwHeight = h;
    desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
    desc.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    desc.ddpfPixelFormat.dwFlags = DDPF_FOURCC | DDPF_YUV;
    desc.ddpfPixelFormat.dwFourCC = MAKEFOURCC('I', '4', '2', '0');
    desc.ddpfPixelFormat.dwYUVBitCount = 8;
    if (!step(dd->CreateSurface(&desc, &draw, nullptr))) return false;
    if (!step(draw->Lock(nullptr, &desc, DDLOCK_WAIT | DDLOCK_WRITEONLY, nullptr))) return false;
    draw->Unlock(nullptr);
    bits = static_cast<uint8_t*>(desc.lpSurface);
    pitch = desc.lPitch;
    return true;
  }
  // Writes a packed picture into the surface at its pitch; padding bytes get junk.
  void Fill(I420& p) {
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof(desc);
    ASSERT_EQ(draw->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
    uint8_t* base = static_cast<uint8_t*>(desc.lpSurface);
    const int pitch = desc.lPitch;
    memset(base, 0xFF, static_cast<size_t>(pitch) * p.h * 3 / 2);
    for (int r = 0; r < p.h; ++r) memcpy(base + r * pitch, p.y() + r * p.w, p.w);
    uint8_t* u = base + p.h * pitch;
    uint8_t* v = u + (p.h * pitch) / 4;
    for (int r = 0; r < p.ch(); ++r) {
      memcpy(u + r * (pitch / 2), p.u() + r * p.cw(), p.cw());
      memcpy(v + r * (pitch / 2), p.v() + r * p.cw(), p.cw());
    }
    draw->Unlock(nullptr);
  }
  ~DirectDrawSet() {
    if (draw) draw->Release();
    if (primary) primary->Release();
    if (clipper) clipper->Release();
    if (dd) dd->Release();
  }
};

}  // namespace kse::testing
