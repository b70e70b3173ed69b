// CScreenShareEncode: construction, destruction, the start and the end of a share, and the
// control operations of IScreenShareEncode.
#include <limits.h>
#include <string.h>

#include "common/log.h"
#include "common/scoped_critical_section.h"
#include "encoder/ScreenShareEncode.h"
#include "encoder_internal.h"
#include "platform/screen_capture.h"
#include "platform/screen_capture2020.h"
#include "win32/user.h"

using kse::ScopedCriticalSection;

namespace {
DWORD KernelTickCount() {
  return GetTickCount();
}
void KernelSleep(DWORD ms) {
  Sleep(ms);
}
}  // namespace

CScreenShareEncode::CScreenShareEncode()
    : m_pScreenCapture2020(nullptr),
      m_pShareNotify(nullptr),
      m_nCaptureParam(0),
      m_hShareWnd(nullptr),
      m_nOSVersion(0),
      m_hCaptureThread(nullptr),
      m_lCaptureState(0),
      m_lEncodeState(0),
      m_nCaptureWidth(0),
      m_nCaptureHeight(0),
      m_bCaptureRestart(0),
      m_nPoolGeneration(0),
      m_bEncoding(false),
      m_pScreenCaptureMgr(nullptr),
      m_pIScreenRecord(nullptr),
      m_hShareThread(nullptr),
      m_hRunEvent(nullptr),
      m_bCapturing(0),
      m_nPictureSize(0),
      m_nShareMode(0),
      m_nQ(37),
      m_nFPS(5),
      m_bCropWidth(0),
      m_nCropColumns(0),
      m_pDataTran(nullptr),
      m_pFormatPacket(nullptr),
      m_pSendPacket(nullptr),
      m_bFrameLockReady(false),
      m_hFrameFilled(nullptr),
      m_hFrameFreed(nullptr),
      m_bStillRefine(true),
      m_clock{KernelTickCount, KernelSleep},
      m_bDisplayStalled(false) {
  memset(&m_csFrame, 0, sizeof(m_csFrame));
  memset(&m_capFormat, 0, sizeof(m_capFormat));
  memset(&m_frameHeader, 0, sizeof(m_frameHeader));
  memset(&m_bmiEncode, 0, sizeof(m_bmiEncode));
  memset(&m_bmiCapture, 0, sizeof(m_bmiCapture));
  InitializeCriticalSection(&m_csEncoder);
  InitializeCriticalSection(&m_csCapture);
  InitializeCriticalSection(&m_csFormat);
  InitializeCriticalSection(&m_csFormatPacket);
}

CScreenShareEncode::~CScreenShareEncode() {
  // Destroying the encoder does not tell the recording module that the share ended.
  m_pIScreenRecord = nullptr;
  EndEncode();
  if (m_pScreenCaptureMgr != nullptr) {
    kse::platform::DestroyScreenCaptureMgr();
    m_pScreenCaptureMgr = nullptr;
  }
  m_pFormatBuf.reset();
  m_pFormatPacket = nullptr;
  m_pCropBuf.reset();
  ReleaseEncoder();
  DeleteCriticalSection(&m_csEncoder);
  KSE_LOG_DEBUG("[%s:%d] <CScreenShareEncode::~CScreenShareEncode 析构函数>");
  // What a failed start may have left: its event and its frame lock.
  CloseRunEvent();
  DeleteFrameLock();
  DeleteCriticalSection(&m_csFormatPacket);
  DeleteCriticalSection(&m_csFormat);
  DeleteCriticalSection(&m_csCapture);
}

bool CScreenShareEncode::IsShareActive() const {
  return m_bCapturing.load() != 0 || m_pScreenCapture2020.load() != nullptr ||
         m_hShareThread != nullptr;
}

int CScreenShareEncode::UsableFrameRate(int nFPS) {
  if (nFPS >= 1)
    return nFPS;
  // Every pacing step divides 1000 by the frame rate.
  KSE_LOG_WARN("[%s:%d] <帧率无效 %d，按1帧每秒处理>", nFPS);
  return 1;
}

void CScreenShareEncode::InitFrameLock() {
  // A failed start may leave the lock initialised; it is never initialised twice.
  if (m_bFrameLockReady)
    return;
  InitializeCriticalSection(&m_csFrame);
  m_bFrameLockReady = true;
}

void CScreenShareEncode::DeleteFrameLock() {
  if (!m_bFrameLockReady)
    return;
  {
    ScopedCriticalSection lock(&m_csFrame);
    FreeFramePoolLocked();  // both loops have ended: nothing of this share survives it
  }
  DeleteCriticalSection(&m_csFrame);
  m_bFrameLockReady = false;
  // Both loops have ended: nobody waits on the hand-over events.
  for (HANDLE* event : {&m_hFrameFilled, &m_hFrameFreed}) {
    if (*event != nullptr)
      CloseHandle(*event);
    *event = nullptr;
  }
}

void CScreenShareEncode::CloseRunEvent() {
  if (m_hRunEvent == nullptr)
    return;
  CloseHandle(m_hRunEvent);
  m_hRunEvent = nullptr;
}

// The crop buffer and the capture format of an ended share go, so that the next start
// takes its format afresh.
void CScreenShareEncode::ForgetCaptureFormat() {
  {
    ScopedCriticalSection capture(&m_csCapture);
    m_bCropWidth = 0;
    m_nCropColumns = 0;
    m_pCropBuf.reset();
  }
  ScopedCriticalSection format(&m_csFormat);
  memset(&m_capFormat, 0, sizeof(m_capFormat));
}

kse::CaptureGeometry CScreenShareEncode::ReadCaptureGeometry() {
  ScopedCriticalSection lock(&m_csFormat);
  return kse::CaptureGeometry{m_capFormat, m_nCaptureWidth, m_nCaptureHeight};
}

void CScreenShareEncode::SetClockForTesting(const Clock& clock) {
  m_clock = clock;
}

int CScreenShareEncode::StartEncode(int nShareMode,
                                    int nQ,
                                    int nFPS,
                                    int nCaptureParam,
                                    IScreenRecord* pScreenRecord) {
  // A start during a share changes nothing of the running share: no second frame lock,
  // run event, capture thread or ShareProc.
  if (IsShareActive()) {
    if (m_pScreenCapture2020.load() != nullptr) {
      KSE_LOG_DEBUG("[%s:%d] <屏幕捕获线程已经在运行中>");
    }
    return 0;
  }

  // Processes added before the start belong to this share, with the window of the first
  // one; the end of the last share emptied the list.
  if (m_vecShareProcess.empty())
    m_hShareWnd = nullptr;
  KSE_LOG_DEBUG("[%s:%d] <CScreenShareEncode::StartEncode(), Q = %d, FPS = %d>", nQ, nFPS);
  ReadOSVersionCode();

  m_pSendPacket = m_sendBuf + 4;
  InitFrameLock();
  m_bDisplayStalled = false;
  if (!CreateShareEvents())
    return 0;

  m_nShareMode = nShareMode;
  m_nQ = nQ;
  m_nFPS = UsableFrameRate(nFPS);
  m_pIScreenRecord = pScreenRecord;
  m_nCaptureParam = nCaptureParam;

  StartCapture2020();  // the new path is in use exactly when it left a capture object

  const bool legacy = m_pScreenCapture2020.load() == nullptr;
  if (legacy && !MayStartLegacyCapture())
    return 0;

  ApplyShareModeAtStart();

  if (legacy) {
    if (!StartLegacyCapture())
      return 0;
  } else {
    // The encode loop counts as running from here, so that a stop asked before ShareProc
    // reaches it is not lost.
    InterlockedExchange(&m_lEncodeState, kse::kLoopRunning);
  }

  m_hShareThread = CreateThread(nullptr, 0, ShareProc, this, 0, nullptr);
  if (m_hShareThread != nullptr)
    return 1;
  UndoFailedStart(GetLastError(), legacy);
  return 0;
}

void CScreenShareEncode::ReadOSVersionCode() {
  OSVERSIONINFOA version;
  memset(&version, 0, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  if (!GetVersionExA(&version))
    return;
  if (version.dwMajorVersion >= 6 && version.dwMinorVersion >= 2) {
    m_nOSVersion = kse::kOSVersion62;
  } else if (version.dwMajorVersion == 6) {
    m_nOSVersion = kse::kOSVersion61;
  } else if (version.dwMajorVersion == 5) {
    m_nOSVersion = kse::kOSVersion51;
  }
}

bool CScreenShareEncode::CreateShareEvents() {
  CloseRunEvent();  // left open by an earlier start that failed; no thread waits on it
  m_hRunEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (m_hRunEvent == nullptr) {
    KSE_LOG_DEBUG("[%s:%d] <创建event失败 %d>", static_cast<int>(GetLastError()));
    return false;
  }
  // The new path's hand-over events; without them its loops take 5 ms steps.
  if (m_hFrameFilled == nullptr)
    m_hFrameFilled = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (m_hFrameFreed == nullptr)
    m_hFrameFreed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return true;
}

bool CScreenShareEncode::MayStartLegacyCapture() {
  if (m_pScreenCaptureMgr == nullptr) {
    m_pScreenCaptureMgr = kse::platform::CreateScreenCaptureMgr();
    if (m_pScreenCaptureMgr == nullptr) {
      KSE_LOG_WARN("[%s:%d] <无法创建屏幕捕获对象>");
      return false;
    }
  }
  if (m_bCapturing.load() != 0)
    return false;
  ScopedCriticalSection lock(&m_csEncoder);
  return m_pImageConvert == nullptr;
}

bool CScreenShareEncode::StartLegacyCapture() {
  if (m_pScreenCaptureMgr->Initialize(static_cast<IScreenCaptureHandler*>(this), 24) == 0) {
    KSE_LOG_DEBUG("[%s:%d] <m_pScreenCaptureMgr->Initialize 失败>");
    return false;
  }
  m_pScreenCaptureMgr->SetShareDesktop(m_nShareMode == kse::kShareModeDesktop ? 1 : 0);
  // The manager shares exactly the processes listed for this share (its StopCapture at the
  // end of the last share forgot that one's), also those added before it existed.
  for (DWORD id : m_vecShareProcess)
    m_pScreenCaptureMgr->AddShareProcess(id);
  if (m_pScreenCaptureMgr->StartCapture() == 0) {
    KSE_LOG_DEBUG("[%s:%d] <m_pScreenCaptureMgr->StartCapture 失败>");
    return false;
  }
  m_bCapturing = 1;
  return true;
}

void CScreenShareEncode::UndoFailedStart(DWORD dwError, bool bLegacy) {
  // Nothing of the failed share keeps running: the capture thread and object go, the
  // legacy manager stops, and codec and converter are released for the next start. The
  // capture thread waits on the run event of the paused share: signal it, and close it only
  // once that thread has ended.
  InterlockedExchange(&m_lEncodeState, kse::kLoopStopped);
  SetEvent(m_hRunEvent);
  StopCapture2020();
  CloseRunEvent();
  KSE_LOG_DEBUG("[%s:%d] <创建编码线程失败 err=%d>", static_cast<int>(dwError));
  m_bCapturing = 0;
  if (bLegacy)
    m_pScreenCaptureMgr->StopCapture();
  ReleaseEncoder();
  ForgetCaptureFormat();
}

void CScreenShareEncode::EndEncode() {
  if (m_pScreenCapture2020.load() == nullptr && m_bCapturing.load() == 0)
    return;

  KSE_LOG_DEBUG("[%s:%d] <停止共享屏幕编码 1>");
  if (m_hRunEvent != nullptr)
    SetEvent(m_hRunEvent);
  m_bCapturing = 0;

  StopCapture2020();
  KSE_LOG_DEBUG("[%s:%d] <停止共享屏幕编码 2>");

  IScreenRecord* record = m_pIScreenRecord.load();
  if (record != nullptr)
    record->SetShareMode(-1);

  m_vecShareProcess.clear();

  // A pass of ShareProc ends within its pacing sleep (500 ms at most) and one capture and
  // encoding, unless a display that has stopped answering holds the legacy capture.
  if (m_hShareThread != nullptr) {
    const int fps = m_nFPS.load();
    JoinShareThread(m_hShareThread,
                    1000u / static_cast<DWORD>(fps >= 1 ? fps : 1) + 500u + kStallMarginMs, false);
    CloseHandle(m_hShareThread);
    m_hShareThread = nullptr;
  }
  InterlockedExchange(&m_lEncodeState, kse::kLoopStopped);
  m_hShareWnd = nullptr;

  DeleteFrameLock();
  CloseRunEvent();
  KSE_LOG_DEBUG("[%s:%d] <停止共享屏幕编码 3>");

  if (m_pScreenCaptureMgr != nullptr)
    m_pScreenCaptureMgr->StopCapture();
  ReleaseEncoder();
  KSE_LOG_DEBUG("[%s:%d] <停止共享屏幕编码 4>");

  ForgetCaptureFormat();
  KSE_LOG_DEBUG("[%s:%d] <CScreenShareEncode::EndEncode()>");
}

void CScreenShareEncode::SetShareNotify(IScreenShareNotify* pNotify) {
  m_pShareNotify = pNotify;
}

void CScreenShareEncode::SetDataTran(IScreenDataTran* pDataTran) {
  m_pDataTran = pDataTran;
}

void CScreenShareEncode::AddShareProcess(DWORD dwProcessId, HWND hWnd) {
  if (m_pScreenCaptureMgr != nullptr)
    m_pScreenCaptureMgr->AddShareProcess(dwProcessId);
  // The first window known for the listed processes is the shared one, whether the process
  // comes before or after the start; it reaches the capture object now or at its creation.
  const bool new_window = m_hShareWnd.load() == nullptr;
  if (new_window)
    m_hShareWnd = hWnd;
  IScreenCapture2020* capture = m_pScreenCapture2020.load();
  if (capture != nullptr) {
    if (dwProcessId == GetCurrentProcessId())
      capture->SetShareSelf(1);
    if (new_window) {
      capture->SetShareWindow(ShareWindowOfCapture());
      if (m_bFrameLockReady) {
        ScopedCriticalSection lock(&m_csFrame);
        for (FrameSlot& slot : m_lstFrame)
          slot.bFilled = 0;  // drops pictures not yet encoded
      }
    }
  }
  m_vecShareProcess.push_back(dwProcessId);
}

HWND CScreenShareEncode::ShareWindowOfCapture() const {
  HWND window = m_hShareWnd.load();
  if (window != nullptr)
    return window;
  // A process share never shows the desktop: until a window of a listed process is known,
  // the capture object shows nothing.
  return m_nShareMode == kse::kShareModeDesktop ? nullptr : CAPTURE2020_SHARE_NOTHING;
}

bool CScreenShareEncode::ShareSelfOfCapture() const {
  if (m_nShareMode == kse::kShareModeDesktop)
    return true;
  const DWORD self = GetCurrentProcessId();
  for (DWORD id : m_vecShareProcess) {
    if (id == self)
      return true;
  }
  return false;
}

void CScreenShareEncode::RemoveShareProcess(DWORD dwProcessId) {
  if (m_pScreenCaptureMgr != nullptr)
    m_pScreenCaptureMgr->RemoveShareProcess(dwProcessId);
  IScreenCapture2020* capture = m_pScreenCapture2020.load();
  if (capture != nullptr)
    capture->SetShareSelf(0);
}

int CScreenShareEncode::IsPointShared(POINT* pt) {
  if (m_nShareMode == kse::kShareModeDesktop)
    return 1;
  int result = 0;
  if (pt == nullptr)
    return result;
  if (m_pScreenCaptureMgr != nullptr)
    result = m_pScreenCaptureMgr->IsPointShared(pt);
  IScreenCapture2020* capture = m_pScreenCapture2020.load();
  if (capture != nullptr)
    result = capture->IsPointShared(pt->x, pt->y) ? 1 : 0;
  return result;
}

int CScreenShareEncode::IsWindowShared(HWND hWnd) {
  if (m_nShareMode == kse::kShareModeDesktop)
    return 1;
  DWORD dwProcessId = 0xFFFFFFFFu;
  GetWindowThreadProcessId(hWnd, &dwProcessId);
  for (DWORD id : m_vecShareProcess) {
    if (id == dwProcessId)
      return 1;
  }
  return 0;
}

void CScreenShareEncode::EnableEncode(bool bRun) {
  if (m_hRunEvent == nullptr)
    return;
  if (bRun) {
    SetEvent(m_hRunEvent);
  } else {
    ResetEvent(m_hRunEvent);
  }
}

void CScreenShareEncode::UpdateDesktopFormat(int /*nReserved1*/, int /*nReserved2*/) {
  // During a legacy share the format is the manager's to report, between its pictures: a
  // format taken into use here could meet a picture of the old size already on its way to
  // the converter. The manager reports it again before its next picture.
  if (m_bCapturing.load() != 0 && m_pScreenCaptureMgr != nullptr) {
    m_pScreenCaptureMgr->RefreshFormat();
    return;
  }
  HDC hdc = GetDC(nullptr);
  const WORD width = static_cast<WORD>(GetDeviceCaps(hdc, DESKTOPHORZRES));
  const WORD height = static_cast<WORD>(GetDeviceCaps(hdc, DESKTOPVERTRES));
  ReleaseDC(nullptr, hdc);

  ScreenCaptureFormat format;
  format.dwReserved = 0;
  format.wWidth = width;
  format.wHeight = height;
  format.wBitCount = 24;
  format.wReserved = 0;
  // OnCaptureFormat refuses a format whose picture does not fit a signed 32-bit count.
  const long long size = static_cast<long long>(width) * height * 3;
  OnCaptureFormat(&format, size > INT_MAX ? INT_MAX : static_cast<int>(size));
}

bool CScreenShareEncode::ResetEncoder() {
  const bool ready = RebuildEncoder();
  // A viewer that asks for a key frame must get one, also on a still screen, where the new
  // path would deliver no picture: handing the capture object its share again makes its
  // next picture a fresh one.
  IScreenCapture2020* capture = m_pScreenCapture2020.load();
  if (capture != nullptr)
    capture->SetShareWindow(ShareWindowOfCapture());
  return ready;
}
