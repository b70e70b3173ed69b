// The screen-share encoder object: captures the desktop (or the windows of chosen
// processes) through one of the two capture libraries, encodes every picture and hands
// the packets to the host's sink.
//
// Threads that meet here:
//  - host threads: every IScreenShareEncode operation, one at a time;
//  - ShareProc: the legacy pacing loop or the new path's encode loop;
//  - CaptureThreadProc: the new path's capture thread;
//  - the legacy capture manager's callbacks (IScreenCaptureHandler).
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <vector>

#include "KeloCodec.h"
#include "KeloScreenCapture.h"
#include "KeloScreenCapture2020.h"
#include "KeloScreenEncode/ScreenShareEncode.h"
#include "Pixmorph.h"
#include "platform/codec.h"
#include "platform/converters.h"
#include "win32/kernel.h"

namespace kse {
struct CaptureGeometry;
}  // namespace kse

// One buffer of the new path's picture pool. The buffer goes with its slot: a slot that is
// not given back to the pool frees it.
struct FrameSlot {
  std::unique_ptr<unsigned char[]> pBuffer;
  unsigned char bFilled;  // 1: holds a captured picture not yet encoded; 0: free
  int nSize;              // byte size of pBuffer (one I420 picture of the size it was made for)
};

class CScreenShareEncode : public IScreenShareEncode, public IScreenCaptureHandler {
 public:
  CScreenShareEncode();

  // IScreenShareEncode, in slot order.
  int StartEncode(int nShareMode,
                  int nQ,
                  int nFPS,
                  int nCaptureParam,
                  IScreenRecord* pScreenRecord) override;
  void EndEncode() override;
  void SetShareNotify(IScreenShareNotify* pNotify) override;
  void AddShareProcess(DWORD dwProcessId, HWND hWnd) override;
  void RemoveShareProcess(DWORD dwProcessId) override;
  int IsPointShared(POINT* pt) override;
  int IsWindowShared(HWND hWnd) override;
  void SetDataTran(IScreenDataTran* pDataTran) override;
  void EnableEncode(bool bRun) override;
  void UpdateDesktopFormat(int nReserved1, int nReserved2) override;
  bool ResetEncoder() override;
  void SetScreenRecord(IScreenRecord* pScreenRecord) override;

  // The deleting destructor follows the twelve operations in the table.
  virtual ~CScreenShareEncode();

  // IScreenCaptureHandler: called by the legacy capture manager, by UpdateDesktopFormat and
  // by the new path's restart. Formats never overlap each other or a cut (m_csCapture);
  // pictures come only from the manager, which reports the format of each before it.
  void OnCaptureFormat(ScreenCaptureFormat* pFormat, int nSize) override;
  void OnCaptureFrame(unsigned char* pData) override;

  // Clock and sleep of the capture and encode loops; the kernel's unless a test binds a
  // virtual clock. Set while no share runs.
  struct Clock {
    DWORD (*GetTickCount)();
    void (*Sleep)(DWORD dwMilliseconds);
  };
  void SetClockForTesting(const Clock& clock);

  CScreenShareEncode(const CScreenShareEncode&) = delete;
  CScreenShareEncode& operator=(const CScreenShareEncode&) = delete;

 private:
  // Set-up (codec and converter), under m_csEncoder.
  bool InitEncoder();
  void ReleaseEncoder();
  // The steps of InitEncoder, m_csEncoder held: the picture descriptions (m_bmiCapture on
  // the legacy path, m_bmiEncode at the encode size); the codec parameters with the
  // settings' bit rate and frame rate; the codec, VIDEO_CODE_HD first, and the converter's
  // set-up.
  void DescribePicturesLocked(bool bLegacy);
  EncodeParam ReadEncodeParamLocked();
  void CreateCodecLocked(EncodeParam* pParam, bool bLegacy);
  // ReleaseEncoder then InitEncoder as one step; InitEncoder's result.
  bool RebuildEncoder();

  // Legacy path.
  static DWORD WINAPI ShareProc(LPVOID pParam);
  DWORD RunShareProc();
  void CropPicture(unsigned char* pDib);

  // New path.
  bool StartCapture2020();
  bool CreateCapture2020();
  void SetupCaptureSize();
  static DWORD WINAPI CaptureThreadProc(LPVOID pParam);
  DWORD RunCaptureThread();
  DWORD EncodeLoop();
  void RestartCapture();
  void StopCapture2020();
  void FreeFramePoolLocked();  // m_csFrame held
  // A loop's slot in hand (one node, out of m_lstFrame) back to the end of the pool; both
  // take m_csFrame. The encode loop's frees the buffer instead when the pool was rebuilt
  // since it took it (its pool generation), and wakes the capture thread.
  void ReturnToPool(std::list<FrameSlot>* pHand);
  void GiveBackEncoded(std::list<FrameSlot>* pHand, int nGeneration);
  // After a capture: true when the shared window is gone (or the window layer gave up on
  // its display) and the host was told; the capture thread then ends.
  bool ShareWindowEndsCapture(int64_t nResult);
  // Waits for the other loop's hand-over (event set) or at most a while.
  void WaitForHandOver(HANDLE event, DWORD timeout_ms);
  // What SetShareWindow of the capture object gets: the shared window, none (the desktop)
  // in a desktop share, or CAPTURE2020_SHARE_NOTHING in a process share without a window.
  HWND ShareWindowOfCapture() const;
  // Whether the capture object shows the host's own windows from its start: in a desktop
  // share, or when the host's process is among the listed ones. Host thread only.
  bool ShareSelfOfCapture() const;

  // Delivery.
  // bRefinement: the picture was sent before and is encoded again as a refinement; the
  // recording module does not get it a second time.
  bool EncodeAndSend(unsigned char* pPicture, int nPictureSize, bool bRefinement = false);
  // One legacy picture (cut already) of nPictureSize bytes: recorder, conversion, encoding,
  // delivery.
  void EncodeLegacyPicture(unsigned char* pPicture, int nPictureSize);
  // Encodes one I420 picture into m_pSendPacket behind the frame header; returns the
  // codec's result. m_csEncoder held, with an encoder and a send buffer.
  int EncodeFrameLocked(unsigned char* pIn,
                        int nInLen,
                        int* pOutLen,
                        unsigned char* pKeyFrame,
                        unsigned char byKeyFrameIn = 1);
  // Sends an encoded frame unless the codec failed or its length does not fit the buffer;
  // returns whether it was sent to the sink.
  bool DeliverEncoded(int nResult, int nOutLen, unsigned char byKeyFrame);
  // Once a frame is on its way: the codec's work for the next frame that needs no picture.
  void PrepareNextFrame();
  void DeliverFrame(int nOutLen, unsigned char byKeyFrame);
  void SendFormatPacket();
  // Writes the format packet into m_pFormatBuf (made on first use); m_csFormatPacket held.
  bool BuildFormatPacketLocked();

  // Share mode.
  void ApplyShareModeAtStart();

  // A display that stops answering. A worker thread of the share ends within a bound unless
  // it waits for such a display: a join that runs out gives up on it (the capture objects'
  // connections; with bWaitsInLayer, after kLayerStallMs more, the window layer's too), so
  // that the thread's wait fails at once, and then waits for the thread to end.
  static constexpr DWORD kStallMarginMs = 2000;  // beyond the longest normal end of a thread
  static constexpr DWORD kLayerStallMs = 1000;
  void JoinShareThread(HANDLE hThread, DWORD dwWaitMs, bool bWaitsInLayer);
  void AbandonDisplays();
  // The longest CaptureFrame call of the capture thread: three frame intervals.
  static DWORD CaptureTimeoutMs(int nFPS);

  // The steps of StartEncode. The version code from GetVersionExA; the run event (false
  // when it cannot be made, with its line) and the new path's hand-over events; the checks
  // before a legacy start, which create the capture manager (false: refused); the legacy
  // manager's start (false with its line); what a ShareProc that could not start leaves
  // undone: nothing of the share keeps running.
  void ReadOSVersionCode();
  bool CreateShareEvents();
  bool MayStartLegacyCapture();
  bool StartLegacyCapture();
  void UndoFailedStart(DWORD dwError, bool bLegacy);

  // Helpers of our own.
  // m_capFormat and the capture size, read together under m_csFormat.
  kse::CaptureGeometry ReadCaptureGeometry();
  bool IsShareActive() const;
  int UsableFrameRate(int nFPS);
  void InitFrameLock();
  void DeleteFrameLock();
  void CloseRunEvent();
  void ForgetCaptureFormat();
  // True when a reported format changes nothing (caller holds m_csCapture).
  bool IsFormatInUse(const ScreenCaptureFormat& format);

  // --- Members, in the declared order of the object's data ---------------------------

  // Host thread only (control operations).
  std::vector<DWORD> m_vecShareProcess;
  // Non-null while the new path is in use. Written by the host thread at start and stop,
  // read by the loops.
  std::atomic<IScreenCapture2020*> m_pScreenCapture2020;
  // Not owned; outlives the share. Set by the host at any time, read by the capture thread.
  std::atomic<IScreenShareNotify*> m_pShareNotify;
  int m_nCaptureParam;
  // The window of the first listed process that came with one. Written by the host thread,
  // read and cleared by the capture thread; null while the list is empty.
  std::atomic<HWND> m_hShareWnd;
  int m_nOSVersion;
  HANDLE m_hCaptureThread;
  // Interlocked only; values of kse::LoopState: 0 not running, 2 running, 1 asked to stop.
  LONG volatile m_lCaptureState;
  LONG volatile m_lEncodeState;
  // Written under m_csFormat (SetupCaptureSize), read under it or by the capture thread.
  int m_nCaptureWidth;
  int m_nCaptureHeight;
  CRITICAL_SECTION m_csFrame;  // from StartEncode to EndEncode
  // Guarded by m_csFrame.
  unsigned char m_bCaptureRestart;
  std::list<FrameSlot> m_lstFrame;
  // Our own: counts the rebuilds of the pool, so that a buffer held across passes of the
  // encode loop is not given back into a pool of another size.
  int m_nPoolGeneration;
  // Our own: the encode loop has a picture in hand to encode, or a filled one waits for it.
  // The capture thread reads the next picture only when neither is so, at the latest moment
  // the encoder can take it: a picture read ahead would wait behind the one being encoded.
  // Guarded by m_csFrame.
  bool m_bEncoding;
  // Created by the first legacy start, destroyed by the destructor.
  IScreenCaptureMgr* m_pScreenCaptureMgr;
  // Not owned; outlives its use. Set by StartEncode and SetScreenRecord, read by the loops.
  std::atomic<IScreenRecord*> m_pIScreenRecord;
  HANDLE m_hShareThread;
  HANDLE m_hRunEvent;  // manual reset; exists only during a share
  // Written by the host thread, read by ShareProc on every pass.
  std::atomic<int> m_bCapturing;
  // Guarded by m_csCapture (the capture handler operations).
  int m_nPictureSize;
  // Guarded by m_csFormat.
  ScreenCaptureFormat m_capFormat;
  // Delivery thread only (one path runs at a time): key-frame count, frame index since the
  // key frame, payload length, key-frame flag.
  struct FrameHeader {
    uint32_t nKeyFrameCount;
    uint32_t nFrameIndex;
    uint32_t nDataLen;
    uint32_t nKeyFrame;
  } m_frameHeader;
  int m_nShareMode;
  int m_nQ;
  // Read by the loops on every pass; set-up may replace it from the settings.
  std::atomic<int> m_nFPS;
  // Guarded by m_csCapture.
  int m_bCropWidth;
  int m_nCropColumns;
  std::unique_ptr<unsigned char[]> m_pCropBuf;  // m_nPictureSize bytes while cutting
  // Not owned; outlives its use. Set by the host at any time, read by the delivery.
  std::atomic<IScreenDataTran*> m_pDataTran;
  // Guarded by m_csEncoder. The codec handle and the converter are released by
  // ReleaseEncoder (their reset()), at the points the object's life defines; their
  // destructors only catch what no release reached.
  BITMAPINFOHEADER m_bmiEncode;
  kse::platform::EncoderHandle m_hEncoder;
  CRITICAL_SECTION m_csEncoder;  // whole object life
  kse::platform::ImageConverterPtr m_pImageConvert;  // legacy path only
  BITMAPINFO m_bmiCapture;
  // Guarded by m_csFormatPacket.
  std::unique_ptr<unsigned char[]> m_pFormatBuf;  // 17 bytes, made on first use
  unsigned char* m_pFormatPacket;                 // m_pFormatBuf + 4
  // Frame packets are built here: 17 header bytes at m_pSendPacket, then the frame.
  unsigned char m_sendBuf[1920 * 1080 * 3 + 100];
  unsigned char* m_pSendPacket;

  // --- Our own additions -----------------------------------------------------------------
  // Serialises the capture handler operations (OnCaptureFormat can arrive from the host's
  // UpdateDesktopFormat, the new path's restart and the legacy manager).
  CRITICAL_SECTION m_csCapture;
  // Guards m_capFormat and the capture size; held only for short reads and writes.
  CRITICAL_SECTION m_csFormat;
  // Guards m_pFormatBuf: a format packet is built and sent by one thread at a time.
  CRITICAL_SECTION m_csFormatPacket;
  bool m_bFrameLockReady;  // host thread only: m_csFrame is initialised
  // Auto-reset events that exist with m_csFrame: a picture was put into the pool as filled
  // (the encode loop waits on it instead of polling), a buffer came back free (the capture
  // thread waits on it when all three are filled). Both are also set to hurry a loop's stop.
  HANDLE m_hFrameFilled;
  HANDLE m_hFrameFreed;
  // Setting "screenStillRefine" (VideoRecord), read when the new path starts: refine a still
  // screen. Written by the host thread before the loops run.
  bool m_bStillRefine;
  Clock m_clock;
  // A join found the display not answering and gave up on it. Written by the host thread
  // (EndEncode), read by the capture thread; cleared by StartEncode.
  std::atomic<bool> m_bDisplayStalled;
};
