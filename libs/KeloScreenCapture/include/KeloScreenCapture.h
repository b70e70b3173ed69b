// KeloScreenCapture: the legacy screen-capture manager: X11 on Linux, GDI on Windows (the
// desktop's device context; the windows of a process found with EnumWindows and
// GetWindowThreadProcessId, in their stacking order). Where this header names X11 (DISPLAY,
// a lost display), Windows has the desktop of the session.
//
// What a user of the manager can rely on:
// - Pictures are bottom-up DIBs (the bottom screen row comes first) of the depth that
//   Initialize asked for: 24 bits (bytes B, G, R per pixel) or 32 bits (B, G, R and a
//   fourth byte that is undefined). Rows are DWORD-aligned: the row pitch is
//   ((wWidth * wBitCount + 31) / 32) * 4 bytes; the padding bytes at the end of a
//   24-bit row are always 0. A picture is pitch * wHeight bytes, the size that
//   OnCaptureFormat reports.
// - The format (wWidth and wHeight of the screen, wBitCount, dwReserved and wReserved 0)
//   is reported through OnCaptureFormat at every StartCapture, before the first picture
//   after RefreshFormat, and before the first picture after the screen changed size;
//   every picture that follows has that format.
// - Pictures arrive only during CaptureScreen, on the thread that called it, through
//   OnCaptureFrame. The picture lies in a buffer owned by the manager; it is readable
//   for the duration of the call and is overwritten by the next picture. Callbacks never
//   overlap: the manager delivers one format or picture at a time.
// - With SetShareDesktop(0) only the windows of the added processes are visible (as far
//   as no other window covers them); everything else is black. The mouse cursor is drawn
//   into the picture where it lies over visible content.
// - IsPointShared, AddShareProcess, RemoveShareProcess and SetShareDesktop may be called
//   from any thread, also while CaptureScreen runs. A share mode or process list change
//   applies from the next picture on.
// - On a Wayland desktop (WAYLAND_DISPLAY set, or the X server is Xwayland, whose root
//   window shows none of the desktop) Initialize returns 0 rather than capture black.
// - Without a display (DISPLAY unset or unreachable) Initialize returns 0; after the
//   display is lost StartCapture and RefreshFormat return 0 and CaptureScreen delivers
//   nothing. The process never exits on an X error.
// - A server that stops answering without going away holds the calls that ask it
//   (CaptureScreen, StartCapture, IsPointShared, and the operations that wait for a
//   CaptureScreen in progress) until AbandonDisplay ends the wait; DestroyScreenCaptureMgr
//   waits at most a second for it.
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
  // nSize: byte size of one picture in that format (row pitch * height).
  virtual void OnCaptureFormat(ScreenCaptureFormat* pFormat, int nSize) = 0;
  // One picture in the last reported format, readable for the duration of the call.
  virtual void OnCaptureFrame(unsigned char* pData) = 0;

 protected:
  ~IScreenCaptureHandler() = default;
};

class IScreenCaptureMgr {
 public:
  // Keeps the handler (not owned; it must outlive the capture) and opens the display
  // named by DISPLAY. nBitCount is the depth of the delivered pictures: 24 or 32.
  // 0 = failure (null handler, other depth, no display, a pixel layout other than 32 bits
  // per pixel B, G, R, X).
  virtual int Initialize(IScreenCaptureHandler* pHandler, int nBitCount) = 0;
  // Reports the format and enables CaptureScreen. 0 = failure (not initialised, display
  // lost, no picture buffer).
  virtual int StartCapture() = 0;
  // Asks for the current format to be reported again: the next CaptureScreen reports it
  // through OnCaptureFormat before its picture. Returns at once, also while a callback
  // runs on another thread. 0 when not capturing or the display is lost.
  virtual int RefreshFormat() = 0;
  // After it returns no more pictures arrive (it waits for a picture being delivered), and
  // the share state is the default again: only the windows of added processes, and no
  // process added, so that a later capture shows nothing of this one.
  virtual void StopCapture() = 0;
  // Delivers one picture now through OnCaptureFrame (after OnCaptureFormat when the
  // screen size changed). Does nothing when not capturing or when the display is lost.
  virtual void CaptureScreen() = 0;
  // pt: two 32-bit integers x, y in screen coordinates. Non-zero when the point lies on
  // the screen and, with SetShareDesktop(0), the top-level window under it belongs to
  // an added process. A null pointer gives 0.
  virtual int IsPointShared(POINT* pt) = 0;
  // Adding a process twice keeps it once; process id 0 matches no window.
  virtual void AddShareProcess(DWORD dwProcessId) = 0;
  virtual void RemoveShareProcess(DWORD dwProcessId) = 0;
  // 1: the whole desktop; 0: only the windows of the added processes (the default).
  virtual void SetShareDesktop(int bShareDesktop) = 0;
  // The display has stopped answering (a stopped or hung X server keeps its connections but
  // answers nothing): gives up on it. A CaptureScreen, StartCapture or IsPointShared that
  // waits for the server returns at once, delivering nothing, and the display counts as lost
  // from then on, until the next Initialize opens a new connection. Any thread, at any
  // moment while the manager exists; it never waits itself. On Windows, where nothing waits
  // for a display server, it does nothing.
  virtual void AbandonDisplay() = 0;

 protected:
  ~IScreenCaptureMgr() = default;
};

#pragma GCC visibility push(default)
extern "C" {
// The one manager of the process: created by the first call, the same object afterwards.
IScreenCaptureMgr* CreateScreenCaptureMgr();
// Stops the capture, closes the display and destroys the manager; a later
// CreateScreenCaptureMgr makes a new one. No other thread may use the manager meanwhile.
void DestroyScreenCaptureMgr();
}
#pragma GCC visibility pop
