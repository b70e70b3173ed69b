// CScreenShareEncode: the new capture path. A capture thread fills a pool of three I420
// buffers through the capture object; ShareProc's encode loop encodes the filled ones. A
// picture is read only while the encoder has none in hand or waiting, so that it is encoded
// as soon as it is read.
#include <algorithm>
#include <memory>
#include <new>

#include "common/log.h"
#include "common/scoped_critical_section.h"
#include "common/settings.h"
#include "encoder/ScreenShareEncode.h"
#include "encoder_internal.h"
#include "platform/screen_capture2020.h"
#include "win32/user.h"

using kse::ScopedCriticalSection;

namespace {

constexpr int kPoolBuffers = 3;
constexpr DWORD kIdleSleepMs = 5;
// A loop that found no buffer waits this long for one to arrive; the other loop's hand-over
// and a stop end the wait at once.
constexpr DWORD kHandOverWaitMs = 200;
// A screen still this long after its last picture gets that picture once more as a refinement.
constexpr DWORD kStillBeforeRefinementMs = 400;

// A loop holds the slot it works on as the one node of a list of its own: taking it out of
// the pool and giving it back splice that node between the lists, so that no hand-over
// allocates. The slot is given back at the end of the pool.
using SlotInHand = std::list<FrameSlot>;

// Moves the first slot of the pool whose filled flag is `filled` into the empty hand.
bool TakeSlot(std::list<FrameSlot>* pool, unsigned char filled, SlotInHand* hand) {
  for (auto it = pool->begin(); it != pool->end(); ++it) {
    if (it->bFilled == filled) {
      hand->splice(hand->end(), *pool, it);
      return true;
    }
  }
  return false;
}

// Appends the slot in hand to the pool; the hand is empty afterwards.
void GiveBack(std::list<FrameSlot>* pool, SlotInHand* hand) {
  pool->splice(pool->end(), *hand);
}

// Every capture object ends this way: shut down, then destroyed.
void ShutDownCapture2020(IScreenCapture2020* capture) {
  capture->UninitCapture();
  kse::platform::DestroyScreenCapture2020(capture);
}

}  // namespace

void CScreenShareEncode::FreeFramePoolLocked() {
  m_lstFrame.clear();   // the slots free their buffers
  ++m_nPoolGeneration;  // a buffer held outside the list now goes when it comes back
}

bool CScreenShareEncode::StartCapture2020() {
  if (m_nOSVersion < kse::kOSVersion62 &&
      kse::ReadVideoRecordInt(kse::kKeyUseDxgiOrDriver, kse::kDefaultUseDxgiOrDriver) == 0) {
    return false;
  }
  if (kse::ReadLoopState(&m_lCaptureState) == kse::kLoopRunning) {
    KSE_LOG_DEBUG("[%s:%d] <屏幕捕获线程已经在运行中>");
    return true;
  }
  if (!CreateCapture2020())
    return false;

  // Running from here, so that a stop asked before the thread runs is not lost.
  InterlockedExchange(&m_lCaptureState, kse::kLoopRunning);
  m_hCaptureThread = CreateThread(nullptr, 0, CaptureThreadProc, this, 0, nullptr);
  if (m_hCaptureThread == nullptr) {
    KSE_LOG_DEBUG("[%s:%d] <创新的捕获建线程失败 %d>", static_cast<int>(GetLastError()));
    InterlockedExchange(&m_lCaptureState, kse::kLoopStopped);
    // Without its thread the object would capture nothing: it goes, and the legacy path
    // takes over.
    ShutDownCapture2020(m_pScreenCapture2020.exchange(nullptr));
    ScopedCriticalSection lock(&m_csFrame);
    FreeFramePoolLocked();
    return false;
  }
  return true;
}

bool CScreenShareEncode::CreateCapture2020() {
  IScreenCapture2020* capture = kse::platform::CreateScreenCapture2020();
  if (capture == nullptr) {
    KSE_LOG_DEBUG("[%s:%d] <创建屏幕捕获对象失败>");
    return false;
  }
  m_pScreenCapture2020 = capture;
  if (!capture->InitCapture(m_nCaptureParam)) {
    capture->UninitCapture();
    KSE_LOG_DEBUG("[%s:%d] <初始化新的屏幕捕获方式失败，切换为旧的方式>");
    kse::platform::DestroyScreenCapture2020(capture);
    m_pScreenCapture2020 = nullptr;
    return false;
  }
  capture->SetSwitchA(1);
  capture->SetSwitchB(1);
  capture->SetShareWindow(ShareWindowOfCapture());
  // The capture object shows the host's own windows unless told otherwise; in a process
  // share they are not shared (not even over the shared window) until the host lists its
  // own process, when AddShareProcess switches them on.
  if (!ShareSelfOfCapture())
    capture->SetShareSelf(0);
  if (kse::ReadVideoRecordInt(kse::kKeyScreenParam, kse::kDefaultScreenParam) == 1) {
    m_nFPS = UsableFrameRate(
        kse::ReadVideoRecordInt(kse::kKeyScreenCapRate, kse::kDefaultScreenCapRate));
  }
  m_bStillRefine =
      kse::ReadVideoRecordInt(kse::kKeyScreenStillRefine, kse::kDefaultScreenStillRefine) != 0;
  capture->SetFrameRate(m_nFPS);
  SetupCaptureSize();
  return true;
}

void CScreenShareEncode::SetupCaptureSize() {
  IScreenCapture2020* capture = m_pScreenCapture2020.load();
  if (capture == nullptr)
    return;

  int width = capture->GetScreenWidth();
  int height = capture->GetScreenHeight();
  if (width <= 0 || height <= 0) {
    KSE_LOG_WARN("[%s:%d] <屏幕大小无效 w=%d h=%d>", width, height);
    width = 0;
    height = 0;
  } else if (static_cast<long long>(width) * height > kse::kMaxCaptureArea) {
    if (width >= height) {
      width = 1920;
      height = 1080;
    } else {
      width = 1080;
      height = 1920;
    }
  } else if (width % 8 != 0) {
    width -= width % 8;
    height -= height % 8;
  }
  // The codec codes even sizes only: an odd side loses its last row or column (1280 x 721
  // is coded as 1280 x 720), so that every screen size shares.
  width -= width % 2;
  height -= height % 2;
  KSE_LOG_DEBUG("[%s:%d] <屏幕捕获图像大小 w=%d h=%d>", width, height);
  capture->SetCaptureSize(width, height);
  {
    ScopedCriticalSection lock(&m_csFormat);
    m_nCaptureWidth = width;
    m_nCaptureHeight = height;
  }

  const int size = static_cast<int>(static_cast<long long>(width) * height * 3 / 2);
  if (size <= 0)
    return;  // no picture to capture: the capture thread idles
  ScopedCriticalSection lock(&m_csFrame);
  for (int i = 0; i < kPoolBuffers; ++i) {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]);
    if (buffer == nullptr)
      break;
    m_lstFrame.push_back(FrameSlot{std::move(buffer), 0, size});
  }
}

DWORD CScreenShareEncode::CaptureTimeoutMs(int nFPS) {
  return (1000u / static_cast<DWORD>(nFPS >= 1 ? nFPS : 1)) * 3;
}

DWORD WINAPI CScreenShareEncode::CaptureThreadProc(LPVOID pParam) {
  return static_cast<CScreenShareEncode*>(pParam)->RunCaptureThread();
}

DWORD CScreenShareEncode::RunCaptureThread() {
  KSE_LOG_DEBUG("[%s:%d] <进入新的捕获屏幕线程 帧率%d>", m_nFPS.load());
  // StartCapture2020 already marked the thread running; a stop asked meanwhile stays.
  kse::MarkLoopStarted(&m_lCaptureState);
  const int timeout = static_cast<int>(CaptureTimeoutMs(m_nFPS.load()));
  IScreenCapture2020* capture = m_pScreenCapture2020.load();

  for (;;) {
    if (!kse::LoopGoesOn(&m_lCaptureState))
      break;
    WaitForSingleObject(m_hRunEvent, INFINITE);

    SlotInHand hand;
    bool found;
    {
      ScopedCriticalSection lock(&m_csFrame);
      found = !m_bEncoding && TakeSlot(&m_lstFrame, 0, &hand);
    }
    if (kse::ReadLoopState(&m_lCaptureState) != kse::kLoopRunning) {
      if (found)
        ReturnToPool(&hand);  // freed with the pool below
      break;
    }
    if (!found) {
      WaitForHandOver(m_hFrameFreed, kHandOverWaitMs);
      continue;
    }

    FrameSlot& slot = hand.front();  // not touched once given back
    const int64_t result = capture->CaptureFrame(slot.pBuffer.get(), timeout);
    if (result <= 0) {
      slot.bFilled = 0;
      ReturnToPool(&hand);
    }
    if (ShareWindowEndsCapture(result)) {
      if (result > 0)
        ReturnToPool(&hand);  // freed with the pool below
      break;
    }
    if (result == CAPTURE2020_ERROR) {
      KSE_LOG_WARN("[%s:%d] <新的捕获出现错误，退出捕获>");
      IScreenShareNotify* notify = m_pShareNotify.load();
      if (notify != nullptr)
        notify->OnShareNotify(SHARE_NOTIFY_CAPTURE_ERROR);
      break;
    }
    if (result == CAPTURE2020_RESTARTED) {
      m_clock.Sleep(kIdleSleepMs);
      KSE_LOG_DEBUG("[%s:%d] <重启捕获成功>");
      RestartCapture();
      continue;
    }
    if (result <= 0)
      continue;

    {
      slot.bFilled = 1;
      ScopedCriticalSection lock(&m_csFrame);
      GiveBack(&m_lstFrame, &hand);
      m_bEncoding = true;
    }
    if (m_hFrameFilled != nullptr)
      SetEvent(m_hFrameFilled);
    if (kse::ReadLoopState(&m_lCaptureState) != kse::kLoopRunning)
      break;
  }

  {
    ScopedCriticalSection lock(&m_csFrame);
    FreeFramePoolLocked();
  }
  InterlockedExchange(&m_lCaptureState, kse::kLoopStopped);
  KSE_LOG_DEBUG("[%s:%d] <退出新的捕获屏幕线程>");
  return 0;
}

void CScreenShareEncode::ReturnToPool(std::list<FrameSlot>* pHand) {
  ScopedCriticalSection lock(&m_csFrame);
  GiveBack(&m_lstFrame, pHand);
}

bool CScreenShareEncode::ShareWindowEndsCapture(int64_t nResult) {
  // A display that the end of the share gave up on (it stopped answering) is not asked
  // about the window either: the question would wait for the same display.
  const bool display_given_up = nResult == CAPTURE2020_ERROR && m_bDisplayStalled.load();
  HWND window = m_hShareWnd.load();
  IScreenShareNotify* notify = m_pShareNotify.load();
  if (display_given_up || window == nullptr || notify == nullptr || IsWindow(window))
    return false;
  if (m_bDisplayStalled.load()) {
    // The window layer gave up on a display that does not answer: the window is not known
    // to be gone, the display failed.
    KSE_LOG_WARN("[%s:%d] <新的捕获出现错误，退出捕获>");
    notify->OnShareNotify(SHARE_NOTIFY_CAPTURE_ERROR);
  } else {
    notify->OnShareNotify(SHARE_NOTIFY_WINDOW_GONE);
    m_hShareWnd = nullptr;
  }
  return true;
}

DWORD CScreenShareEncode::EncodeLoop() {
  KSE_LOG_DEBUG("[%s:%d] <进入新的屏幕捕获处理>");
  // StartEncode already marked the loop running; a stop asked meanwhile stays.
  kse::MarkLoopStarted(&m_lEncodeState);

  // With the refinement of a still screen on, the loop keeps the last picture it sent until
  // the next one comes: once the screen stands still for a moment, that picture goes to the
  // codec once more as a refinement, and then back to the pool.
  SlotInHand held;  // empty unless a picture is kept for its refinement
  int held_generation = 0;
  DWORD held_tick = 0;
  for (;;) {
    if (!kse::LoopGoesOn(&m_lEncodeState))
      break;
    WaitForSingleObject(m_hRunEvent, INFINITE);

    SlotInHand slot;
    bool found;
    bool caught_up;
    int generation;
    {
      ScopedCriticalSection lock(&m_csFrame);
      m_bCaptureRestart = 0;
      found = TakeSlot(&m_lstFrame, 1, &slot);
      // All encoded: the capture thread may read the next picture.
      caught_up = !found && m_bEncoding;
      if (caught_up)
        m_bEncoding = false;
      generation = m_nPoolGeneration;
    }
    if (caught_up && m_hFrameFreed != nullptr)
      SetEvent(m_hFrameFreed);
    if (!kse::LoopGoesOn(&m_lEncodeState)) {
      if (found)
        GiveBackEncoded(&slot, generation);
      break;
    }
    if (!found) {
      // The wait ends when the refinement falls due, so it follows the stillness on time.
      DWORD wait = kHandOverWaitMs;
      if (!held.empty()) {
        const DWORD still = m_clock.GetTickCount() - held_tick;
        if (still >= kStillBeforeRefinementMs) {
          EncodeAndSend(held.front().pBuffer.get(), held.front().nSize, true);
          GiveBackEncoded(&held, held_generation);
        } else {
          wait = std::min(wait, kStillBeforeRefinementMs - still);
        }
      }
      WaitForHandOver(m_hFrameFilled, wait);
      continue;
    }
    if (!held.empty())
      GiveBackEncoded(&held, held_generation);  // a newer picture came: no refinement of that one
    const bool sent = EncodeAndSend(slot.front().pBuffer.get(), slot.front().nSize);
    if (sent && m_bStillRefine) {
      held.splice(held.end(), slot);
      held_generation = generation;
      held_tick = m_clock.GetTickCount();
    } else {
      GiveBackEncoded(&slot, generation);
    }
  }
  if (!held.empty())
    GiveBackEncoded(&held, held_generation);

  InterlockedExchange(&m_lEncodeState, kse::kLoopStopped);
  KSE_LOG_DEBUG("[%s:%d] <离开新的编码线程>");
  return 0;
}

void CScreenShareEncode::GiveBackEncoded(std::list<FrameSlot>* pHand, int nGeneration) {
  ScopedCriticalSection lock(&m_csFrame);
  if (m_bCaptureRestart || nGeneration != m_nPoolGeneration) {
    // The pool was rebuilt since the buffer was taken: it holds only buffers of the new size.
    KSE_LOG_DEBUG("[%s:%d] <重启捕获改变了buf大小>");
    pHand->clear();  // frees the buffer
  } else {
    pHand->front().bFilled = 0;
    GiveBack(&m_lstFrame, pHand);
  }
  if (m_hFrameFreed != nullptr)
    SetEvent(m_hFrameFreed);
}

void CScreenShareEncode::RestartCapture() {
  {
    ScopedCriticalSection lock(&m_csFrame);
    m_bCaptureRestart = 1;
    FreeFramePoolLocked();
  }
  SetupCaptureSize();
  HWND window = m_hShareWnd.load();
  IScreenCapture2020* capture = m_pScreenCapture2020.load();
  if (window != nullptr && capture != nullptr)
    capture->SetShareWindow(window);
  SendFormatPacket();

  const kse::CaptureGeometry geometry = ReadCaptureGeometry();
  const int width = geometry.capture_width;
  const int height = geometry.capture_height;
  ScreenCaptureFormat format;
  format.dwReserved = 0;
  format.wWidth = static_cast<WORD>(width);
  format.wHeight = static_cast<WORD>(height);
  format.wBitCount = 24;
  format.wReserved = 0;
  OnCaptureFormat(&format, static_cast<int>(static_cast<long long>(width) * height * 3));
}

void CScreenShareEncode::WaitForHandOver(HANDLE event, DWORD timeout_ms) {
  if (event == nullptr) {
    m_clock.Sleep(std::min(kIdleSleepMs, timeout_ms));  // no event: the plain steps
    return;
  }
  WaitForSingleObject(event, timeout_ms);
}

void CScreenShareEncode::StopCapture2020() {
  kse::AskLoopToStop(&m_lEncodeState);
  kse::AskLoopToStop(&m_lCaptureState);
  // Neither loop waits for a hand-over that will not come.
  if (m_hFrameFilled != nullptr)
    SetEvent(m_hFrameFilled);
  if (m_hFrameFreed != nullptr)
    SetEvent(m_hFrameFreed);
  // Joined whenever it exists: a thread that ended on its own returns at once. It ends
  // within its capture time-out and a pass, unless a display that has stopped answering
  // holds it; the wait then gives up on that display. It also waits in the window layer
  // (the window test), which is given up on as well should the thread stay there.
  if (m_hCaptureThread != nullptr) {
    JoinShareThread(m_hCaptureThread, CaptureTimeoutMs(m_nFPS.load()) + kStallMarginMs, true);
    CloseHandle(m_hCaptureThread);
    m_hCaptureThread = nullptr;
  }
  IScreenCapture2020* capture = m_pScreenCapture2020.exchange(nullptr);
  if (capture != nullptr)
    ShutDownCapture2020(capture);
  if (m_bFrameLockReady) {
    ScopedCriticalSection lock(&m_csFrame);
    m_bCaptureRestart = 0;
  } else {
    m_bCaptureRestart = 0;
  }
}
