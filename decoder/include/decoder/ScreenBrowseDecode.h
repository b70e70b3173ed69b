// CScreenBrowseDecode: the viewing side. Takes the packets of one share, follows its
// picture format, decodes every frame and paints it into the host's window, through
// DirectDraw while that works and through GDI for good once it failed.
//
// Threads: the host feeds packets on one thread; SetShowOffset and SetShowMode may run on
// the window's thread meanwhile. BeginBrowseDecode, EndBrowseDecode and destruction never
// run while another operation is in progress.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "KeloScreenEncode/ScreenBrowseDecode.h"
#include "Pixmorph.h"
#include "common/packets.h"
#include "common/released_ptr.h"
#include "platform/codec.h"
#include "platform/converters.h"
#include "win32/kernel.h"
#include "win32/types.h"

struct IDirectDraw7;
struct IDirectDrawSurface7;
struct IDirectDrawClipper;

namespace kse::testing {
class ScreenBrowseDecodePeer;
}  // namespace kse::testing

class CScreenBrowseDecode : public IScreenBrowseDecode {
 public:
  CScreenBrowseDecode();

  // Binds the host window (not owned; outlives the binding). 1 when bound; 0 for null, and
  // for a window whose device context takes no bitmaps (a pixel format that cannot be
  // painted), which is refused with an error line and leaves everything as it was.
  int BeginBrowseDecode(HWND hWnd) override;
  // Releases everything the stream set up; callable in any state, any number of times.
  void EndBrowseDecode() override;
  // One whole packet; nReserved is ignored. Never throws, never reads past nLen.
  void InputBrowseData(unsigned char* pData, int nLen, int nReserved) override;
  // Host object for key-frame requests (not owned); null switches requests off.
  void SetBrowseCallback(IScreenBrowseCallback* pCallback) override;
  // Offsets of SHOW_MODE_ACTUAL and the drawing switch; repaints through GDI when on.
  void SetShowOffset(int nOffsetX, int nOffsetY, BOOL bDraw) override;
  void SetShowMode(unsigned char nMode) override;

  virtual ~CScreenBrowseDecode();

  CScreenBrowseDecode(const CScreenBrowseDecode&) = delete;
  CScreenBrowseDecode& operator=(const CScreenBrowseDecode&) = delete;

 private:
  // Tests read the presenters' state (surfaces, pitch, source rectangle) through it.
  friend class kse::testing::ScreenBrowseDecodePeer;

  // Intake (packet thread).
  void InputFormatPacket(const uint8_t* pData, int nLen);
  void InputFramePacket(const uint8_t* pData, int nLen);
  void SendKeyFrameRequest();
  // The presenter of the current format (DirectDraw, or GDI once that failed) and the
  // window's size message; needs a bound window.
  void SetUpPresenter();
  // The display description and converter of the GDI path for the current format.
  void SetUpGdiPath();
  // Hands the presenter over to GDI for good once DrawByDDraw's blits kept failing, as a
  // failed set-up does; last is the last blit's result.
  void FallBackToGdi(HRESULT last);
  // The decoded picture into the GDI path's RGB picture, under m_csDraw; may throw (the
  // converter's own code).
  void ConvertDecodedPicture();
  // Releases the GDI path's converter and forgets the picture it made; m_csDraw held, so
  // that a repaint on the window's thread never reads a released picture.
  void ReleaseConverterLocked();

  // GDI presenter: paints m_pRGBData under m_csDraw; any thread.
  void DrawByGDI();

  // DirectDraw presenter (packet thread, and EndBrowseDecode).
  bool InitDDraw();
  // The steps of InitDDraw: the DirectDraw object with its cooperative level, the primary
  // surface and its clipper; the stretch capability; the I420 drawing surface, locked once
  // for its memory and pitch. Each logs its failing step and returns false, leaving what it
  // made for InitDDraw to release.
  bool CreateDDrawObjects();
  bool DDrawCanStretch();
  bool CreateDrawSurface();
  void ReleaseDDraw();
  bool LockSurface();
  void UnlockSurface();
  void DrawByDDraw();
  // The steps of a present: the decoded picture (or the blank) into the locked drawing
  // surface, rows reversed; the destination rectangle in screen coordinates for the display
  // mode, with m_rcSource.
  void FillDrawSurface(bool bClear);
  RECT PlaceBlit(bool bClear);

  // DirectDraw presenter state; packet thread only (and EndBrowseDecode). The objects are
  // released by ReleaseDDraw, in its order; their destructors only catch what it did not.
  kse::ReleasedPtr<IDirectDraw7> m_lpdd;
  kse::ReleasedPtr<IDirectDrawSurface7> m_lpddsPrimary;
  kse::ReleasedPtr<IDirectDrawClipper> m_lpddClipper;
  kse::ReleasedPtr<IDirectDrawSurface7> m_lpddsDraw;
  uint8_t* m_pSurfaceBits;  // memory of m_lpddsDraw from its last lock; null after release
  LONG m_lSurfacePitch;     // bytes per Y row of m_lpddsDraw from its last lock
  RECT m_rcSource;          // source rectangle of the last blit
  bool m_bUseDDraw;         // once false, false for the life of the object
  int m_nFailedBlts;        // presents in a row whose blit failed, since the last that worked
  std::atomic<bool> m_bClearSurface;  // set by SetShowMode (host thread), cleared by DrawByDDraw

  // Stream state; written by the packet thread. The codec decoder, the converter and the
  // decode buffer are released by EndBrowseDecode and by each format change, in the steps
  // those define; their destructors only catch what no release reached.
  kse::platform::DecoderHandle m_hDecoder;       // of the current format; 0 when none
  BITMAPINFOHEADER m_bmiDecode;                  // compressed-picture description of the format
  kse::platform::YUVConverterPtr m_pYUVConvert;  // GDI path only; released under m_csDraw
  HWND m_hWnd;                                   // not owned; outlives the binding
  std::unique_ptr<uint8_t[]> m_pDecodeBuf;       // m_bmiDecode.biSizeImage bytes
  // Not owned: memory of m_pYUVConvert. Written under m_csDraw; read without it only for
  // the null test before a paint.
  std::atomic<uint8_t*> m_pRGBData;
  // Display settings: written by the host thread without a lock, read by every paint.
  std::atomic<int> m_nOffsetX;             // first column shown in SHOW_MODE_ACTUAL
  std::atomic<int> m_nOffsetY;             // first row (from the top) shown in SHOW_MODE_ACTUAL
  ScreenPictureFormat m_picFormat;         // format last taken into use
  BITMAPINFO m_bmiShow;                    // describes m_pRGBData; guarded by m_csDraw
  HBRUSH m_hWhiteBrush;                    // owned
  IScreenBrowseCallback* m_pCallback;      // not owned
  CRITICAL_SECTION m_csDraw;               // one GDI paint, a display-mode change, a picture swap
  std::atomic<BOOL> m_bDraw;               // drawing switch
  std::atomic<unsigned char> m_nShowMode;  // written under m_csDraw
  unsigned char m_nLastShowMode;           // host thread only

  // Our own additions; packet thread only.
  bool m_bPictureDecoded;    // m_pDecodeBuf holds a decoded picture of the current format
  bool m_bPresenterPending;  // SetUpPresenter waits for a bound window
};
