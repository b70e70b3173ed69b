// The screen-share encoder as a host sees it, and the host objects it calls.
#pragma once

#include "win32/types.h"

// Delivery kinds passed with every packet to IScreenDataTran::SendScreenData.
#define SCREEN_DATA_FRAME 1
#define SCREEN_DATA_FORMAT 3
#define SCREEN_DATA_KEYFRAME 4

// Flag of StartEncode's nCaptureParam (whose low 16 bits name the X screen, 0 the default):
// the pictures leave out the mouse cursor. The new capture path honours it; the legacy path,
// which a share uses only when the new one cannot start, always draws the cursor.
#define SCREEN_CAPTURE_NO_CURSOR 0x10000

// Event codes of IScreenShareNotify::OnShareNotify.
#define SHARE_NOTIFY_CAPTURE_ERROR 3
#define SHARE_NOTIFY_WINDOW_GONE 4

// Host's data sink. The encoder calls only SendScreenData (fifth slot); the packet memory
// is valid for the duration of the call. Called from the encoder's threads, never from a
// host's.
class IScreenDataTran {
 public:
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  virtual int SendScreenData(unsigned char* pData, int nLen, int nKind) = 0;

 protected:
  ~IScreenDataTran() = default;
};

// Host's recording module. The encoder calls slots 6, 7 and 9 only: SetShareMode (and
// GetRecordState before it at a start) on the host's thread, inside StartEncode,
// SetScreenRecord and EndEncode; GetRecordState and InputScreenData for the pictures on the
// encoder's threads.
class IScreenRecord {
 public:
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  virtual void Reserved4() {}
  virtual void Reserved5() {}
  // 2, 1 or 0 for the share modes 1, 2 and 3; -1 at the end of a share.
  virtual void SetShareMode(int nMode) = 0;
  // One captured picture and its byte size.
  virtual void InputScreenData(unsigned char* pData, int nSize) = 0;
  virtual void Reserved8() {}
  // Non-zero while the module records.
  virtual int GetRecordState() = 0;

 protected:
  ~IScreenRecord() = default;
};

// Host's notification object. The encoder calls only OnShareNotify (second slot), from its
// capture thread.
class IScreenShareNotify {
 public:
  virtual void Reserved0() {}
  virtual void OnShareNotify(int nEvent) = 0;

 protected:
  ~IScreenShareNotify() = default;
};

// The encoder. Obtained from CreateScreenShareEncode and destroyed with
// DestroyScreenShareEncode only.
class IScreenShareEncode {
 public:
  // nShareMode: 1, 2 or 3 (3 = whole desktop). Returns 1 when the share runs (paused).
  virtual int StartEncode(int nShareMode, int nQ, int nFPS, int nCaptureParam,
                          IScreenRecord* pScreenRecord) = 0;
  virtual void EndEncode() = 0;
  virtual void SetShareNotify(IScreenShareNotify* pNotify) = 0;
  virtual void AddShareProcess(DWORD dwProcessId, HWND hWnd) = 0;
  virtual void RemoveShareProcess(DWORD dwProcessId) = 0;
  // pt: two 32-bit integers x, y. Non-zero when the point is shared.
  virtual int IsPointShared(POINT* pt) = 0;
  virtual int IsWindowShared(HWND hWnd) = 0;
  virtual void SetDataTran(IScreenDataTran* pDataTran) = 0;
  virtual void EnableEncode(bool bRun) = 0;
  virtual void UpdateDesktopFormat(int nReserved1, int nReserved2) = 0;
  virtual bool ResetEncoder() = 0;
  virtual void SetScreenRecord(IScreenRecord* pScreenRecord) = 0;

 protected:
  ~IScreenShareEncode() = default;
};
