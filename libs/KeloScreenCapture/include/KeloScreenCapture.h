// KeloScreenCapture: the legacy screen-capture manager.
#pragma once

#include "win32/types.h"

#pragma pack(push, 1)
// Picture format reported to IScreenCaptureHandler::OnCaptureFormat. 12 bytes.
struct ScreenCaptureFormat {
  DWORD dwReserved;
  WORD wWidth;
  WORD wHeight;
  WORD wBitCount;
  WORD wReserved;
};
#pragma pack(pop)
static_assert(sizeof(ScreenCaptureFormat) == 12, "ScreenCaptureFormat is 12 bytes");

// Implemented by the user of the manager.
class IScreenCaptureHandler {
 public:
  // nSize: byte size of one picture in that format.
  virtual void OnCaptureFormat(ScreenCaptureFormat* pFormat, int nSize) = 0;
  // One picture in the last reported format, readable for the duration of the call.
  virtual void OnCaptureFrame(unsigned char* pData) = 0;

 protected:
  ~IScreenCaptureHandler() = default;
};

class IScreenCaptureMgr {
 public:
  // Keeps the handler; nBitCount is the depth of the delivered pictures. 0 = failure.
  virtual int Initialize(IScreenCaptureHandler* pHandler, int nBitCount) = 0;
  virtual int StartCapture() = 0;  // 0 = failure
  // Reports the current format through OnCaptureFormat again.
  virtual int RefreshFormat() = 0;
  virtual void StopCapture() = 0;
  // Delivers one picture now through OnCaptureFrame.
  virtual void CaptureScreen() = 0;
  // pt: two 32-bit integers x, y in screen coordinates. Non-zero when shared.
  virtual int IsPointShared(POINT* pt) = 0;
  virtual void AddShareProcess(DWORD dwProcessId) = 0;
  virtual void RemoveShareProcess(DWORD dwProcessId) = 0;
  // 1: the whole desktop; 0: only the windows of the added processes.
  virtual void SetShareDesktop(int bShareDesktop) = 0;

 protected:
  ~IScreenCaptureMgr() = default;
};

#pragma GCC visibility push(default)
extern "C" {
IScreenCaptureMgr* CreateScreenCaptureMgr();
void DestroyScreenCaptureMgr();
}
#pragma GCC visibility pop
