// KeloScreenCapture2020: the newer screen-capture object, delivering I420 pictures.
#pragma once

#include <stdint.h>

#include "win32/types.h"

// CaptureFrame results.
#define CAPTURE2020_NO_CHANGE 0
#define CAPTURE2020_ERROR (-1)
#define CAPTURE2020_RESTARTED (-2)

class IScreenCapture2020 {
 public:
  virtual bool InitCapture(int nParam) = 0;  // false = failure
  virtual void UninitCapture() = 0;
  virtual void SetShareWindow(HWND hWnd) = 0;  // NULL: share the screen
  virtual void SetShareSelf(int bShareSelf) = 0;
  virtual bool IsPointShared(int x, int y) = 0;
  virtual void SetSwitchA(int nValue) = 0;
  virtual void SetSwitchB(int nValue) = 0;
  virtual void SetCaptureSize(int nWidth, int nHeight) = 0;
  virtual int GetScreenWidth() = 0;
  virtual int GetScreenHeight() = 0;
  virtual void SetFrameRate(int nFPS) = 0;
  // Writes one I420 picture of the capture size (bottom row first) into pBuffer.
  // > 0: new picture; 0: nothing changed within nTimeoutMs; -2: screen size changed;
  // -1: display lost.
  virtual int64_t CaptureFrame(unsigned char* pBuffer, int nTimeoutMs) = 0;

 protected:
  ~IScreenCapture2020() = default;
};

#pragma GCC visibility push(default)
extern "C" {
IScreenCapture2020* CreateScreenCapture2020();
void DestroyScreenCapture2020(IScreenCapture2020* pCapture);
}
#pragma GCC visibility pop
