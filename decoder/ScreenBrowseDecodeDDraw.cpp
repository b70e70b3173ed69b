// CScreenBrowseDecode: the DirectDraw presenter. Copies each decoded I420 picture, rows
// reversed and without colour conversion, into an offscreen I420 surface, and blits it into
// the host window; the blit converts and scales.
#include <string.h>

#include "common/log.h"
#include "decode_internal.h"
#include "decoder/ScreenBrowseDecode.h"
#include "win32/ddraw.h"
#include "win32/user.h"

using kse::decoder::ClampOffset;
using kse::decoder::FitPlacement;
using kse::decoder::OneToOneOrigin;
using kse::decoder::Placement;

namespace {

// DirectDraw checks the dwSize field of each record passed to it and refuses a size it does not
// know, so this goes into every zeroed description before a call.
constexpr DWORD kSurfaceDescSize = 124;  // the whole DDSURFACEDESC2
constexpr DWORD kCapsSize = 380;         // the DirectDraw 7 DDCAPS record

// Nearly white I420: the blank after a display-mode change.
constexpr uint8_t kBlankY = 235;
constexpr uint8_t kBlankU = 125;
constexpr uint8_t kBlankV = 128;

// Presents in a row whose blit failed before the presenter hands over to GDI. A lost surface
// that the restore repairs is followed by a blit that works, which starts the count afresh;
// a window that no blit reaches (another screen than the blit can serve, a pixel format it
// cannot convert to) is painted through GDI after this many warnings.
constexpr int kMaxFailedBlts = 8;

}  // namespace

bool CScreenBrowseDecode::InitDDraw() {
  // A failing step leaves the objects of the earlier steps; they are released here, since
  // nothing else releases them once m_bUseDDraw is false.
  if (!CreateDDrawObjects() || !DDrawCanStretch() || !CreateDrawSurface()) {
    ReleaseDDraw();
    return false;
  }
  m_nFailedBlts = 0;
  return true;
}

bool CScreenBrowseDecode::CreateDDrawObjects() {
  IDirectDraw7* dd = nullptr;
  HRESULT hr =
      DirectDrawCreateEx(nullptr, reinterpret_cast<LPVOID*>(&dd), IID_IDirectDraw7, nullptr);
  if (FAILED(hr)) {
    KSE_LOG_ERROR("[%s:%d] <DDraw error ! DirectDrawCreateEx return : 0x%x>",
                  static_cast<unsigned>(hr));
    return false;
  }
  m_lpdd.reset(dd);
  hr = m_lpdd->SetCooperativeLevel(m_hWnd, DDSCL_NORMAL);
  if (FAILED(hr)) {
    KSE_LOG_ERROR("[%s:%d] <DDraw error ! m_lpdd->SetCooperativeLevel return : 0x%x>",
                  static_cast<unsigned>(hr));
    return false;
  }

  DDSURFACEDESC2 ddsd;
  memset(&ddsd, 0, sizeof(ddsd));
  ddsd.dwSize = kSurfaceDescSize;
  ddsd.dwFlags = DDSD_CAPS;
  ddsd.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE | DDSCAPS_VIDEOMEMORY;
  IDirectDrawSurface7* primary = nullptr;
  hr = m_lpdd->CreateSurface(&ddsd, &primary, nullptr);
  if (FAILED(hr)) {
    KSE_LOG_ERROR("[%s:%d] <DDraw error ! m_lpdd->CreateSurface CreatePrimary return : 0x%x>",
                  static_cast<unsigned>(hr));
    return false;
  }
  m_lpddsPrimary.reset(primary);
  IDirectDrawClipper* clipper = nullptr;
  hr = m_lpdd->CreateClipper(0, &clipper, nullptr);
  if (FAILED(hr)) {
    KSE_LOG_ERROR("[%s:%d] <DDraw error ! m_lpdd->CreateClipper return : 0x%x>",
                  static_cast<unsigned>(hr));
    return false;
  }
  m_lpddClipper.reset(clipper);
  hr = m_lpddClipper->SetHWnd(0, m_hWnd);
  if (FAILED(hr)) {
    KSE_LOG_ERROR("[%s:%d] <DDraw error ! m_lpddClipper->SetHWnd return : 0x%x>",
                  static_cast<unsigned>(hr));
    return false;
  }
  hr = m_lpddsPrimary->SetClipper(m_lpddClipper.get());
  if (FAILED(hr)) {
    KSE_LOG_ERROR("[%s:%d] <DDraw error ! m_lpddsPrimary->SetClipper return : 0x%x>",
                  static_cast<unsigned>(hr));
    return false;
  }
  return true;
}

bool CScreenBrowseDecode::DDrawCanStretch() {
  DDCAPS caps;
  memset(&caps, 0, sizeof(caps));
  caps.dwSize = kCapsSize;
  const HRESULT hr = m_lpdd->GetCaps(&caps, nullptr);
  if (FAILED(hr)) {
    KSE_LOG_ERROR("[%s:%d] <DDraw error! getcaps 0x%x>", static_cast<unsigned>(hr));
    return false;
  }
  if ((caps.dwCaps & DDCAPS_BLTSTRETCH) == 0) {
    KSE_LOG_WARN("[%s:%d] <DDraw not support!>");
    return false;
  }
  return true;
}

bool CScreenBrowseDecode::CreateDrawSurface() {
  DDSURFACEDESC2 ddsd;
  memset(&ddsd, 0, sizeof(ddsd));
  ddsd.dwSize = kSurfaceDescSize;
  ddsd.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
  ddsd.dwWidth = static_cast<DWORD>(m_bmiDecode.biWidth);
  ddsd.dwHeight = static_cast<DWORD>(m_bmiDecode.biHeight);
  ddsd.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
  ddsd.ddpfPixelFormat.dwFlags = DDPF_FOURCC | DDPF_YUV;
  ddsd.ddpfPixelFormat.dwFourCC = kse::kFourccI420;
  ddsd.ddpfPixelFormat.dwYUVBitCount = 8;
  IDirectDrawSurface7* draw = nullptr;
  HRESULT hr = m_lpdd->CreateSurface(&ddsd, &draw, nullptr);
  if (FAILED(hr)) {
    KSE_LOG_ERROR("[%s:%d] <DDraw error ! m_lpdd->CreateSurface CreateRGBSurface return : 0x%x>",
                  static_cast<unsigned>(hr));
    return false;
  }
  m_lpddsDraw.reset(draw);
  hr = m_lpddsDraw->Lock(nullptr, &ddsd, DDLOCK_WAIT | DDLOCK_WRITEONLY, nullptr);
  if (FAILED(hr)) {
    KSE_LOG_ERROR("[%s:%d] <DDraw error ! m_lpddsDraw->Lock return : 0x%x>",
                  static_cast<unsigned>(hr));
    return false;
  }
  m_lpddsDraw->Unlock(nullptr);
  m_pSurfaceBits = static_cast<uint8_t*>(ddsd.lpSurface);
  m_lSurfacePitch = ddsd.lPitch;
  return true;
}

void CScreenBrowseDecode::ReleaseDDraw() {
  if (m_lpddsDraw != nullptr) m_lpddsDraw->Restore();
  if (m_lpddsPrimary != nullptr) m_lpddsPrimary->Restore();
  if (m_lpdd != nullptr) {
    m_lpdd->RestoreAllSurfaces();
    m_lpdd->RestoreDisplayMode();
    m_lpdd->SetCooperativeLevel(m_hWnd, DDSCL_NORMAL);
  }
  // Released in this order, each through its Release, and set to null.
  m_lpddsDraw.reset();
  m_lpddsPrimary.reset();
  m_lpddClipper.reset();
  m_lpdd.reset();
  m_pSurfaceBits = nullptr;
}

// Address and pitch are taken anew at each lock, since they may change between locks. After a
// false return there is no offscreen surface, so the caller must stop; after true it must call
// UnlockSurface before blitting.
bool CScreenBrowseDecode::LockSurface() {
  if (m_lpddsDraw == nullptr) return false;
  DDSURFACEDESC2 ddsd;
  memset(&ddsd, 0, sizeof(ddsd));
  ddsd.dwSize = kSurfaceDescSize;
  const HRESULT hr = m_lpddsDraw->Lock(nullptr, &ddsd, DDLOCK_WAIT, nullptr);
  if (hr == DDERR_SURFACELOST) {
    m_lpdd->RestoreAllSurfaces();
    KSE_LOG_DEBUG("[%s:%d] <LockSurface DDSDraw Surface Lost  And RestoreAllSurfaces>");
  }
  if (FAILED(hr)) {
    KSE_LOG_ERROR("[%s:%d] <LockSurface DDSDraw Surface Lock Error  And Return False>");
    ReleaseDDraw();
    return false;
  }
  m_pSurfaceBits = static_cast<uint8_t*>(ddsd.lpSurface);
  m_lSurfacePitch = ddsd.lPitch;
  return true;
}

void CScreenBrowseDecode::UnlockSurface() {
  if (m_lpddsDraw != nullptr) m_lpddsDraw->Unlock(nullptr);
}

void CScreenBrowseDecode::DrawByDDraw() {
  // Nothing is painted while no window is bound: the clipper would then cut to the screen.
  if (m_hWnd == nullptr || m_pDecodeBuf == nullptr) return;
  if (!LockSurface()) return;
  // Read and cleared at once, so a mode change during this present is kept for the next.
  const bool clear = m_bClearSurface.exchange(false);
  if (m_bmiDecode.biCompression == kse::kFourccI420) FillDrawSurface(clear);
  UnlockSurface();

  RECT dest = PlaceBlit(clear);
  const HRESULT hr =
      m_lpddsPrimary->Blt(&dest, m_lpddsDraw.get(), &m_rcSource, DDBLT_WAIT, nullptr);
  if (hr == DDERR_SURFACELOST) {
    KSE_LOG_DEBUG("[%s:%d] <DDERR_SURFACELOST>");
    m_lpdd->RestoreAllSurfaces();
    if (LockSurface()) UnlockSurface();
  }
  if (SUCCEEDED(hr)) {
    m_nFailedBlts = 0;
    return;
  }
  KSE_LOG_WARN("[%s:%d] <blt error 0x%x>", static_cast<unsigned>(hr));
  if (++m_nFailedBlts >= kMaxFailedBlts) FallBackToGdi(hr);
}

void CScreenBrowseDecode::FillDrawSurface(bool bClear) {
  const int64_t w = m_bmiDecode.biWidth;
  const int64_t h = m_bmiDecode.biHeight;
  const int64_t pitch = m_lSurfacePitch;
  uint8_t* const y_plane = m_pSurfaceBits;
  uint8_t* const u_plane = y_plane + h * pitch;
  uint8_t* const v_plane = u_plane + (h * pitch) / 4;
  const int64_t half_pitch = pitch / 2;
  const uint8_t* const src = m_pDecodeBuf.get();
  for (int64_t i = 0; i < h; ++i) {
    if (bClear) {
      memset(y_plane + i * pitch, kBlankY, static_cast<size_t>(w));
    } else {
      memcpy(y_plane + i * pitch, src + w * h - w - i * w, static_cast<size_t>(w));
    }
    if (i < h / 2) {
      if (bClear) {
        memset(u_plane + i * half_pitch, kBlankU, static_cast<size_t>(w / 2));
        memset(v_plane + i * half_pitch, kBlankV, static_cast<size_t>(w / 2));
      } else {
        memcpy(u_plane + i * half_pitch, src + (5 * w * h) / 4 - w / 2 - i * (w / 2),
               static_cast<size_t>(w / 2));
        memcpy(v_plane + i * half_pitch, src + (3 * w * h) / 2 - w / 2 - i * (w / 2),
               static_cast<size_t>(w / 2));
      }
    }
  }
}

RECT CScreenBrowseDecode::PlaceBlit(bool bClear) {
  RECT client = {0, 0, 0, 0};
  GetClientRect(m_hWnd, &client);
  POINT origin_point = {0, 0};
  ClientToScreen(m_hWnd, &origin_point);
  OffsetRect(&client, origin_point.x, origin_point.y);
  const LONG cw = client.right - client.left;
  const LONG ch = client.bottom - client.top;
  const int pw = static_cast<int>(m_bmiDecode.biWidth);
  const int ph = static_cast<int>(m_bmiDecode.biHeight);

  const unsigned char mode = m_nShowMode;
  if (!bClear && mode == SHOW_MODE_ACTUAL) {
    const int x = ClampOffset(m_nOffsetX, pw);
    const int y = ClampOffset(m_nOffsetY, ph);
    const Placement o = OneToOneOrigin(cw, ch, pw, ph);
    m_rcSource = RECT{x, y, pw, ph};
    return RECT{client.left + o.x, client.top + o.y, client.left + o.x + pw - x,
                client.top + o.y + ph - y};
  }
  m_rcSource = RECT{0, 0, pw, ph};
  if (!bClear && mode == SHOW_MODE_FIT) {
    const Placement f = FitPlacement(cw, ch, pw, ph);
    return RECT{client.left + f.x, client.top + f.y, client.left + f.x + f.width,
                client.top + f.y + f.height};
  }
  return client;
}
