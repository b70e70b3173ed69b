// KeloScreenCapture2020: the newer screen-capture object, delivering I420 pictures.
//
// On X11 the object reads the root window of the display named by DISPLAY through a shared
// memory image, learns of changes from the DAMAGE extension, of screen size changes from
// RANDR (or the root's configure events), draws the mouse cursor (XFIXES) into the picture
// and converts it with libyuv into I420 of the capture size, bottom row first.
//
// On a Wayland desktop (WAYLAND_DISPLAY set, or DISPLAY naming Xwayland, whose root window
// shows none of the desktop) the object casts one monitor through the desktop's screen-cast
// portal and receives its pictures through PipeWire (shared memory, any 32-bit RGB order),
// converted the same way. There:
// - InitCapture fails without a connection to the compositor or a portal that can cast a
//   monitor. The cast starts at the first CaptureFrame: the desktop may ask its user which
//   monitor to share (GNOME and KDE show a dialog); CaptureFrame returns 0 until the first
//   picture arrives, and -1 when the user declines.
// - A window share cannot be had without asking the user for a window: after SetShareWindow
//   with anything but 0 (a window or CAPTURE2020_SHARE_NOTHING) CaptureFrame returns -1,
//   never a picture of the desktop, and IsPointShared false.
// - SetShareSelf has no effect (this process's windows show); Switch A is taken when the
//   cast starts, and the compositor draws the cursor where its portal can.
// - -1 also when the compositor ends or the cast is stopped (by the user or the portal).
// - Until the cast tells its size the screen size is the first output's; a cast of another
//   size gives -2 once.
// - The object keeps the last picture, so a fresh picture (SetShareWindow again) comes at
//   once on a still screen.
//
// On Windows it reads the desktop through DXGI desktop duplication where the system offers
// it (its updates, dirty rectangles and pointer say what changed), otherwise through GDI once
// per frame interval; a picture equal to the one delivered before counts as no change. There
// the window handles are HWNDs, InitCapture's parameter is the display output (counted over
// every adapter; 0, or one the machine lacks, the first), the own process is the one of
// GetCurrentProcessId, a top-level window's process the one of GetWindowThreadProcessId, and
// -1 means that the session has no desktop any more. The windows stacked over the shared one
// are read just before and just after each read of the desktop (neither GDI nor DXGI tells
// when their picture was made); a window is blanked wherever either read found it.
//
// Threads: CaptureFrame, InitCapture and UninitCapture belong to one thread at a time (the
// capture thread). Every other operation may be called from any thread at any time, also
// while CaptureFrame waits; none of them waits for CaptureFrame's time-out. On X11, calls
// that ask the server (CaptureFrame, IsPointShared) wait for its answer for as long as it
// gives none, unless AbandonDisplay ends the wait; closing a connection (UninitCapture)
// waits at most a second for it.
#pragma once

#include <stdint.h>

#include "win32/types.h"

// SetShareWindow value that shares no window at all: every picture is black, and nothing on
// the screen counts as a change. No X11 window has this id.
#define CAPTURE2020_SHARE_NOTHING (reinterpret_cast<HWND>(~static_cast<uintptr_t>(0)))

// Flag of InitCapture's parameter: pictures without the mouse cursor.
#define CAPTURE2020_PARAM_NO_CURSOR 0x10000

// CaptureFrame results.
#define CAPTURE2020_NO_CHANGE 0
#define CAPTURE2020_ERROR (-1)
#define CAPTURE2020_RESTARTED (-2)

class IScreenCapture2020 {
 public:
  // Opens a connection of its own to the display. The low 16 bits of nParam are the X screen
  // number to capture; 0, or a number the display does not have, means the display's default
  // screen. CAPTURE2020_PARAM_NO_CURSOR leaves the mouse cursor out of every picture,
  // whatever switch A says.
  // False when there is no display, or it lacks MIT-SHM, DAMAGE or XFIXES 2, or its screen
  // is not 32-bit B, G, R, X. May be called again after UninitCapture.
  virtual bool InitCapture(int nParam) = 0;
  // Releases the connection and the shared image; safe without InitCapture and when the
  // display is gone.
  virtual void UninitCapture() = 0;
  // hWnd is an X11 window id (0: share the whole screen; CAPTURE2020_SHARE_NOTHING: share
  // nothing). The picture then shows only that window's area on the screen (as far as its
  // top-level window holds it), the rest black; a window that does not exist or is not
  // mapped gives an all-black picture. Of the top-level windows stacked above the shared
  // one's, only those of the same process show (its popups and dialogs, and this process's
  // own under SetShareSelf); any other window there (another program's, a notification, a
  // window whose process is unknown) is black, in the very picture in which it first shows.
  // The next CaptureFrame delivers a picture even on a static screen, so calling it again
  // with the same window asks for a fresh picture.
  // A top-level window's process is the _NET_WM_PID of the window, or of the client window
  // that a window manager's frame holds, else the process the server knows made it.
  virtual void SetShareWindow(HWND hWnd) = 0;
  // 0: the top-level windows of this process are blanked black where no shown window above
  // covers them; non-zero: they are shown like the shared window's. Default 1.
  virtual void SetShareSelf(int bShareSelf) = 0;
  // True when the screen point lies in what the pictures show: on the screen, inside the
  // shared window when one is set, and not on a blanked window.
  virtual bool IsPointShared(int x, int y) = 0;
  // Switch A: non-zero draws the mouse cursor into the picture, and a cursor movement or
  // shape change then counts as a change; 0 leaves it out. Default 1.
  virtual void SetSwitchA(int nValue) = 0;
  // Switch B: non-zero delivers a picture only when the screen changed; 0 delivers one
  // every frame interval whether or not anything changed. Default 1.
  virtual void SetSwitchB(int nValue) = 0;
  // Size of every later picture: cut from the middle of the screen when it is at most 7
  // pixels narrower and lower than the screen, box-filter scaled otherwise.
  // Each side from 2 to 16384 and at most 8192 x 8192 pixels in all; another size is
  // ignored and the previous one stays. Until set, the pictures have the screen size.
  // With an odd width or height the chroma planes hold (width / 2) x (height / 2) samples,
  // so a picture never exceeds width x height x 3 / 2 bytes.
  virtual void SetCaptureSize(int nWidth, int nHeight) = 0;
  // The screen size in pixels; 0 before InitCapture. Changes when CaptureFrame reports -2.
  virtual int GetScreenWidth() = 0;
  virtual int GetScreenHeight() = 0;
  // Upper bound of pictures per second; values are clamped to 1 .. 1000. Default 15.
  virtual void SetFrameRate(int nFPS) = 0;
  // Writes one I420 picture of the capture size (bottom row first) into pBuffer, which holds
  // at least width x height x 3 / 2 bytes. Waits at most nTimeoutMs milliseconds. The screen
  // is read when a change is reported (DAMAGE, the cursor), at most at the frame rate; a read
  // that shows the same pixels as the last picture (a repaint) is no new picture, and while
  // repaints keep showing the same pixels the reads slow down to one per quarter second.
  // > 0: a new picture was written (a running picture count); the first call after
  //      InitCapture always delivers one;
  // 0: nothing changed within nTimeoutMs (also: only repaints with the same pixels), or a
  //    change came sooner than the frame rate allows and the interval did not end within
  //    nTimeoutMs (the change is delivered later);
  // -2: the screen size changed (once per change); GetScreenWidth/Height give the new size
  //     and the next call delivers a picture;
  // -1: not initialised, or the display was lost (every later call gives -1 too);
  // -3: no picture this time (null buffer, a read that failed); simply ask again.
  virtual int64_t CaptureFrame(unsigned char* pBuffer, int nTimeoutMs) = 0;
  // The display has stopped answering (a stopped or hung X server keeps its connections but
  // answers nothing): gives up on it. Every call of the object that waits for the server
  // (CaptureFrame, IsPointShared, the closing in UninitCapture) returns at once, and the
  // display counts as lost from then on: CaptureFrame gives -1 until UninitCapture and a new
  // InitCapture. Any thread, at any moment between InitCapture and UninitCapture; it never
  // waits itself. Sources whose waits all end on time-outs of their own (the portal on
  // Wayland, DXGI and GDI on Windows) have nothing to give up on, and it does nothing there.
  virtual void AbandonDisplay() = 0;

 protected:
  ~IScreenCapture2020() = default;
};

#pragma GCC visibility push(default)
extern "C" {
// A new capture object, not yet initialised, or null.
IScreenCapture2020* CreateScreenCapture2020();
// Uninitialises (if needed) and frees an object of CreateScreenCapture2020; null is accepted.
void DestroyScreenCapture2020(IScreenCapture2020* pCapture);
}
#pragma GCC visibility pop
