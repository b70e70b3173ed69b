// The screen-browse decoder as a host sees it, and the host object it calls.
#pragma once

#include "win32/types.h"

// Display modes of SetShowMode. Any value other than 0 and 1 stretches.
#define SHOW_MODE_FIT 0
#define SHOW_MODE_ACTUAL 1
#define SHOW_MODE_STRETCH 2

// Sent to the host window at every picture-format change: wParam width, lParam height.
// SendMessageA sends it from inside InputBrowseData.
#define WM_BROWSE_PICSIZE 1134

// Host's callback object. The decoder calls only SendToPeer (fourth slot), with the
// 5-byte key-frame request, its length 5 and the integer 1, inside InputBrowseData and on
// its thread.
class IScreenBrowseCallback {
 public:
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual int SendToPeer(unsigned char* pData, int nLen, int nFlag) = 0;

 protected:
  ~IScreenBrowseCallback() = default;
};

// The decoder. Obtained from CreateScreenBrowseDecode and destroyed with
// DestroyScreenBrowseDecode only.
class IScreenBrowseDecode {
 public:
  virtual int BeginBrowseDecode(HWND hWnd) = 0;
  virtual void EndBrowseDecode() = 0;
  // One packet as the encoder produced it; nReserved is ignored.
  virtual void InputBrowseData(unsigned char* pData, int nLen, int nReserved) = 0;
  virtual void SetBrowseCallback(IScreenBrowseCallback* pCallback) = 0;
  virtual void SetShowOffset(int nOffsetX, int nOffsetY, BOOL bDraw) = 0;
  virtual void SetShowMode(unsigned char nMode) = 0;

 protected:
  ~IScreenBrowseDecode() = default;
};
