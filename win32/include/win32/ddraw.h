// DirectDraw part of the Win32 layer: a DirectDraw 7 object, surfaces and a clipper, enough to
// blit I420 pictures into a window.
//
// The primary surface stands for the screen and draws only through a clipper bound to a window
// (a memory window or an X11 window): Blt onto it takes its destination rectangle in screen
// coordinates and paints the part that falls into the window's client area (on X11 the server
// also leaves out what other windows cover). An offscreen surface of FourCC "I420" is memory of
// the layer: a Y plane of height rows, lPitch bytes apart (wider than the picture), then the U
// plane at height x lPitch and the V plane at height x lPitch + (height x lPitch) / 4, both
// with rows lPitch / 2 bytes apart. Blt from such a surface converts and scales (box filter)
// into the window: through XVideo where the X server offers an I420 adaptor, otherwise with
// libyuv and a shared-memory put.
//
// Record sizes: dwSize of a DDSURFACEDESC2 is sizeof(DDSURFACEDESC2) (124 bytes on a 32-bit
// build, 136 on x86_64, where lpSurface is 8 bytes) or 124, which the layer also accepts: it
// writes only fields within the first 48 bytes. DDCAPS is the 380-byte DirectDraw 7 record.
//
// The interfaces declare the operations this project calls, in the order of the standard
// tables; they are not binary-compatible with those tables.
#pragma once

#include "win32/types.h"

#define DD_OK S_OK
#define MAKE_DDHRESULT(code) ((HRESULT)(0x88760000u + (code)))
#define DDERR_GENERIC ((HRESULT)0x80004005u)
#define DDERR_UNSUPPORTED ((HRESULT)0x80004001u)
#define DDERR_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define DDERR_INVALIDPARAMS ((HRESULT)0x80070057u)
#define DDERR_INVALIDOBJECT MAKE_DDHRESULT(130)
#define DDERR_INVALIDPIXELFORMAT MAKE_DDHRESULT(145)
#define DDERR_INVALIDRECT MAKE_DDHRESULT(150)
#define DDERR_NOCLIPLIST MAKE_DDHRESULT(205)
#define DDERR_NODIRECTDRAWHW MAKE_DDHRESULT(255)
#define DDERR_SURFACEBUSY MAKE_DDHRESULT(430)
#define DDERR_SURFACELOST MAKE_DDHRESULT(450)
#define DDERR_UNSUPPORTEDFORMAT MAKE_DDHRESULT(536)
#define DDERR_NOHWND MAKE_DDHRESULT(569)
#define DDERR_NOTLOCKED MAKE_DDHRESULT(584)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)

#define DDSCL_NORMAL 0x00000008u

#define DDSD_CAPS 0x00000001u
#define DDSD_HEIGHT 0x00000002u
#define DDSD_WIDTH 0x00000004u
#define DDSD_PITCH 0x00000008u
#define DDSD_LPSURFACE 0x00000800u
#define DDSD_PIXELFORMAT 0x00001000u

#define DDSCAPS_OFFSCREENPLAIN 0x00000040u
#define DDSCAPS_PRIMARYSURFACE 0x00000200u
#define DDSCAPS_SYSTEMMEMORY 0x00000800u
#define DDSCAPS_VIDEOMEMORY 0x00004000u

#define DDPF_FOURCC 0x00000004u
#define DDPF_YUV 0x00000200u

#define DDLOCK_WAIT 0x00000001u
#define DDLOCK_READONLY 0x00000010u
#define DDLOCK_WRITEONLY 0x00000020u

#define DDBLT_WAIT 0x01000000u

#define DDCAPS_BLT 0x00000040u
#define DDCAPS_BLTFOURCC 0x00000100u
#define DDCAPS_BLTSTRETCH 0x00000200u

#define FOURCC_I420 MAKEFOURCC('I', '4', '2', '0')

typedef struct _DDPIXELFORMAT {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwFourCC;
  union {
    DWORD dwRGBBitCount;
    DWORD dwYUVBitCount;
  };
  union {
    DWORD dwRBitMask;
    DWORD dwYBitMask;
  };
  union {
    DWORD dwGBitMask;
    DWORD dwUBitMask;
  };
  union {
    DWORD dwBBitMask;
    DWORD dwVBitMask;
  };
  union {
    DWORD dwRGBAlphaBitMask;
    DWORD dwYUVAlphaBitMask;
  };
} DDPIXELFORMAT, *LPDDPIXELFORMAT;

typedef struct _DDSCAPS {
  DWORD dwCaps;
} DDSCAPS;

typedef struct _DDSCAPS2 {
  DWORD dwCaps;
  DWORD dwCaps2;
  DWORD dwCaps3;
  DWORD dwCaps4;
} DDSCAPS2, *LPDDSCAPS2;

typedef struct _DDCOLORKEY {
  DWORD dwColorSpaceLowValue;
  DWORD dwColorSpaceHighValue;
} DDCOLORKEY;

typedef struct _DDSURFACEDESC2 {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwHeight;
  DWORD dwWidth;
  union {
    LONG lPitch;
    DWORD dwLinearSize;
  };
  DWORD dwBackBufferCount;
  DWORD dwMipMapCount;
  DWORD dwAlphaBitDepth;
  DWORD dwReserved;
  LPVOID lpSurface;
  DDCOLORKEY ddckCKDestOverlay;
  DDCOLORKEY ddckCKDestBlt;
  DDCOLORKEY ddckCKSrcOverlay;
  DDCOLORKEY ddckCKSrcBlt;
  DDPIXELFORMAT ddpfPixelFormat;
  DDSCAPS2 ddsCaps;
  DWORD dwTextureStage;
} DDSURFACEDESC2, *LPDDSURFACEDESC2;

typedef struct _DDCAPS_DX7 {
  DWORD dwSize;
  DWORD dwCaps;
  DWORD dwCaps2;
  DWORD dwCKeyCaps;
  DWORD dwFXCaps;
  DWORD dwFXAlphaCaps;
  DWORD dwPalCaps;
  DWORD dwSVCaps;
  DWORD dwAlphaBltConstBitDepths;
  DWORD dwAlphaBltPixelBitDepths;
  DWORD dwAlphaBltSurfaceBitDepths;
  DWORD dwAlphaOverlayConstBitDepths;
  DWORD dwAlphaOverlayPixelBitDepths;
  DWORD dwAlphaOverlaySurfaceBitDepths;
  DWORD dwZBufferBitDepths;
  DWORD dwVidMemTotal;
  DWORD dwVidMemFree;
  DWORD dwMaxVisibleOverlays;
  DWORD dwCurrVisibleOverlays;
  DWORD dwNumFourCCCodes;
  DWORD dwAlignBoundarySrc;
  DWORD dwAlignSizeSrc;
  DWORD dwAlignBoundaryDest;
  DWORD dwAlignSizeDest;
  DWORD dwAlignStrideAlign;
  DWORD dwRops[8];
  DDSCAPS ddsOldCaps;
  DWORD dwMinOverlayStretch;
  DWORD dwMaxOverlayStretch;
  DWORD dwMinLiveVideoStretch;
  DWORD dwMaxLiveVideoStretch;
  DWORD dwMinHwCodecStretch;
  DWORD dwMaxHwCodecStretch;
  DWORD dwReserved1;
  DWORD dwReserved2;
  DWORD dwReserved3;
  DWORD dwSVBCaps;
  DWORD dwSVBCKeyCaps;
  DWORD dwSVBFXCaps;
  DWORD dwSVBRops[8];
  DWORD dwVSBCaps;
  DWORD dwVSBCKeyCaps;
  DWORD dwVSBFXCaps;
  DWORD dwVSBRops[8];
  DWORD dwSSBCaps;
  DWORD dwSSBCKeyCaps;
  DWORD dwSSBFXCaps;
  DWORD dwSSBRops[8];
  DWORD dwMaxVideoPorts;
  DWORD dwCurrVideoPorts;
  DWORD dwSVBCaps2;
  DWORD dwNLVBCaps;
  DWORD dwNLVBCaps2;
  DWORD dwNLVBCKeyCaps;
  DWORD dwNLVBFXCaps;
  DWORD dwNLVBRops[8];
  DDSCAPS2 ddsCaps;
} DDCAPS_DX7, DDCAPS, *LPDDCAPS;

typedef struct _DDBLTFX DDBLTFX, *LPDDBLTFX;  // no effects are supported: always NULL

#ifdef __cplusplus
static_assert(sizeof(DDPIXELFORMAT) == 32, "DDPIXELFORMAT is 32 bytes");
static_assert(sizeof(DDCAPS) == 380, "DDCAPS is the 380-byte DirectDraw 7 record");
static_assert(sizeof(void*) != 4 || sizeof(DDSURFACEDESC2) == 124, "124 bytes on 32-bit");
static_assert(sizeof(void*) != 8 || sizeof(DDSURFACEDESC2) == 136, "136 bytes on x86_64");

// Reference counting as in COM: every object starts with one reference, Release returns the
// count left and frees the object at 0.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IDirectDrawClipper : IUnknown {
  virtual HRESULT GetHWnd(HWND* lphWnd) = 0;
  // dwFlags 0; hWnd a window of the layer or a foreign X11 window.
  virtual HRESULT SetHWnd(DWORD dwFlags, HWND hWnd) = 0;

 protected:
  ~IDirectDrawClipper() = default;
};
typedef IDirectDrawClipper* LPDIRECTDRAWCLIPPER;

struct IDirectDrawSurface7 : IUnknown {
  // Primary surface only, from an I420 surface: lpDestRect in screen coordinates (NULL: the
  // clipper window's client area), lpSrcRect within the source (NULL: all of it), dwFlags
  // DDBLT_WAIT or 0, lpDDBltFx NULL.
  virtual HRESULT Blt(LPRECT lpDestRect, IDirectDrawSurface7* lpDDSrcSurface, LPRECT lpSrcRect,
                      DWORD dwFlags, LPDDBLTFX lpDDBltFx) = 0;
  virtual HRESULT IsLost() = 0;
  // I420 surfaces only, the whole surface (lpDestRect NULL): fills dwWidth, dwHeight, lPitch
  // and lpSurface. DDERR_SURFACELOST while the surface is lost.
  virtual HRESULT Lock(LPRECT lpDestRect, LPDDSURFACEDESC2 lpDDSurfaceDesc, DWORD dwFlags,
                       HANDLE hEvent) = 0;
  virtual HRESULT Restore() = 0;  // the memory keeps its content
  virtual HRESULT SetClipper(LPDIRECTDRAWCLIPPER lpDDClipper) = 0;  // NULL detaches
  virtual HRESULT Unlock(LPRECT lpRect) = 0;

 protected:
  ~IDirectDrawSurface7() = default;
};
typedef IDirectDrawSurface7* LPDIRECTDRAWSURFACE7;

struct IDirectDraw7 : IUnknown {
  virtual HRESULT CreateClipper(DWORD dwFlags, LPDIRECTDRAWCLIPPER* lplpDDClipper,
                                IUnknown* pUnkOuter) = 0;
  // The primary surface (DDSD_CAPS, DDSCAPS_PRIMARYSURFACE) or an offscreen I420 surface
  // (DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT, DDSCAPS_OFFSCREENPLAIN, DDPF_FOURCC
  // with FOURCC_I420, sides 1 to 16384). Video or system memory is the same memory here.
  virtual HRESULT CreateSurface(LPDDSURFACEDESC2 lpDDSurfaceDesc2,
                                LPDIRECTDRAWSURFACE7* lplpDDSurface, IUnknown* pUnkOuter) = 0;
  // lpDDDriverCaps and lpDDHELCaps may each be NULL; each other one needs dwSize 380.
  virtual HRESULT GetCaps(LPDDCAPS lpDDDriverCaps, LPDDCAPS lpDDHELCaps) = 0;
  virtual HRESULT RestoreDisplayMode() = 0;  // the mode never changes: DD_OK
  // DDSCL_NORMAL only; hWnd NULL or a window.
  virtual HRESULT SetCooperativeLevel(HWND hWnd, DWORD dwFlags) = 0;
  virtual HRESULT RestoreAllSurfaces() = 0;  // ends the lost state of every surface made here

 protected:
  ~IDirectDraw7() = default;
};
typedef IDirectDraw7* LPDIRECTDRAW7;
#endif  // __cplusplus

#pragma GCC visibility push(default)
#ifdef __cplusplus
extern "C" {
#endif

extern const IID IID_IDirectDraw7;

// lpGUID NULL (the default display driver); iid IID_IDirectDraw7; pUnkOuter NULL. Stores an
// IDirectDraw7* in *lplpDD.
HRESULT WINAPI DirectDrawCreateEx(GUID* lpGUID, LPVOID* lplpDD, REFIID iid,
                                  void* pUnkOuter);

#ifdef __cplusplus
}  // extern "C"
#endif
#pragma GCC visibility pop
