// Read access to the presenter state of a CScreenBrowseDecode, for tests only.
#pragma once

#include "decoder/ScreenBrowseDecode.h"
#include "win32/ddraw.h"

namespace kse::testing {

// Holds a reference and takes no lock: the decoder must outlive the peer, and each getter reads
// the member as it is at the moment of the call. Read a value again after every step that may
// change it, such as a new format packet.
class ScreenBrowseDecodePeer {
 public:
  explicit ScreenBrowseDecodePeer(const CScreenBrowseDecode& decoder) : d_(decoder) {}

  bool use_ddraw() const { return d_.m_bUseDDraw; }
  IDirectDraw7* dd() const { return d_.m_lpdd.get(); }
  IDirectDrawSurface7* primary() const { return d_.m_lpddsPrimary.get(); }
  IDirectDrawClipper* clipper() const { return d_.m_lpddClipper.get(); }
  IDirectDrawSurface7* draw_surface() const { return d_.m_lpddsDraw.get(); }
  const uint8_t* surface_bits() const { return d_.m_pSurfaceBits; }
  LONG surface_pitch() const { return d_.m_lSurfacePitch; }
  RECT source() const { return d_.m_rcSource; }
  bool clear_surface() const { return d_.m_bClearSurface; }

 private:
  const CScreenBrowseDecode& d_;
};

}  // namespace kse::testing
