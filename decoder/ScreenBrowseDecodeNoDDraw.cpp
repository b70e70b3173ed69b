// CScreenBrowseDecode: the DirectDraw presenter on a build without the DirectDraw layer.
// Set-up fails at its first step, as on a machine without DirectDraw, so that intake
// switches to the GDI presenter for good.
#include "common/log.h"
#include "decoder/ScreenBrowseDecode.h"
#include "decoder/decode_internal.h"

namespace {
constexpr HRESULT kNoDirectDrawSupport = static_cast<HRESULT>(0x887600DEu);
}  // namespace

bool CScreenBrowseDecode::InitDDraw() {
  KSE_LOG_ERROR("[%s:%d] <DDraw error ! DirectDrawCreateEx return : 0x%x>",
                static_cast<unsigned>(kNoDirectDrawSupport));
  return false;
}

void CScreenBrowseDecode::ReleaseDDraw() { m_pSurfaceBits = nullptr; }

bool CScreenBrowseDecode::LockSurface() { return false; }

void CScreenBrowseDecode::UnlockSurface() {}

void CScreenBrowseDecode::DrawByDDraw() { LockSurface(); }
