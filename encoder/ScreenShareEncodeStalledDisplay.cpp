// CScreenShareEncode: the end of a share on a display that has stopped answering. A stopped
// or hung X server keeps its connections open and answers nothing, so a worker thread that
// waits for it inside a capture library (or the window layer) would hold EndEncode and the
// destructor for as long as the server is stopped. The joins give up on such a display
// after a bound: the thread's wait then fails at once, as on a lost display, and the thread
// ends the way it does then. Nothing is left running.
#include "common/log.h"
#include "encoder/ScreenShareEncode.h"
#include "encoder_internal.h"
#include "win32/display.h"

void CScreenShareEncode::JoinShareThread(HANDLE hThread, DWORD dwWaitMs, bool bWaitsInLayer) {
  if (WaitForSingleObject(hThread, dwWaitMs) != WAIT_TIMEOUT)
    return;
  KSE_LOG_WARN("[%s:%d] <线程%u毫秒内未结束，显示服务器无响应，放弃其连接>",
               static_cast<unsigned>(dwWaitMs));
  AbandonDisplays();
  if (bWaitsInLayer && WaitForSingleObject(hThread, kLayerStallMs) == WAIT_TIMEOUT) {
    KSE_LOG_WARN("[%s:%d] <捕获线程仍未结束，放弃窗口层的显示连接>");
    Win32Layer_AbandonDisplay();
  }
  // What is left to wait for is the thread's own work and the host's objects it calls.
  WaitForSingleObject(hThread, INFINITE);
}

void CScreenShareEncode::AbandonDisplays() {
  m_bDisplayStalled = true;
  IScreenCapture2020* capture = m_pScreenCapture2020.load();
  if (capture != nullptr)
    capture->AbandonDisplay();
  // Idle during a share of the new path, but its connection would hold the destructor too.
  if (m_pScreenCaptureMgr != nullptr)
    m_pScreenCaptureMgr->AbandonDisplay();
}
