// Fakes of the closed libraries behind the platform seams, and recording host objects.
// Every fake records what it was asked and wakes waiters on each call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KeloCodec.h"
#include "KeloScreenCapture.h"
#include "KeloScreenCapture2020.h"
#include "KeloScreenEncode/ScreenShareEncode.h"
#include "Pixmorph.h"

namespace kse::test {

// A mutex and a condition variable: every recorded event notifies, waiters wait for a
// predicate with a time-out.
class Recorder {
 public:
  // pred runs without the lock held, so it may use the getters. Wakes at every event,
  // and at least every 10 ms.
  bool WaitUntil(const std::function<bool()>& pred, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (pred())
        return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline)
        return false;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
    }
  }

 protected:
  void Notify() { cv_.notify_all(); }
  std::mutex mu_;
  std::condition_variable cv_;
};

// ---- Codec ------------------------------------------------------------------------------

struct CodecCreateCall {
  int id;
  BITMAPINFOHEADER bih;
  EncodeParam param;
  int mode;
};

struct CodecEncodeCall {
  uint32_t handle;
  int in_len;
  unsigned char first_byte;  // first byte of the input picture
  unsigned char key_in;      // the key-frame byte as the call received it
};

class FakeCodec : public Recorder {
 public:
  FakeCodec();
  ~FakeCodec();

  // Knobs.
  std::atomic<bool> fail_hd{false};
  std::atomic<bool> fail_h264new{false};
  std::atomic<bool> fail_encode{false};
  std::atomic<int> key_interval{3};      // frames 0, n, 2n, ... of a handle are key frames
  std::atomic<int> out_len{40};          // bytes written per frame (< 0 or huge: reported as is)
  std::atomic<bool> write_output{true};  // write the payload bytes
  // While set, EncodeFrame waits until it is cleared (to hold a picture in the encoder).
  std::atomic<bool> block_encode{false};

  std::vector<CodecCreateCall> creates();
  std::vector<CodecEncodeCall> encodes();
  std::vector<uint32_t> prepares();  // the handles CodecPrepareNextFrame was called with
  int destroys();
  int live_handles();
  void Unblock();

  // The payload the fake writes for the n-th frame of a handle: byte k = (first + n + k).
  static unsigned char PayloadByte(unsigned char first, int n, int k) {
    return static_cast<unsigned char>(first + n + k);
  }

 private:
  static uint32_t Create(int id, const BITMAPINFOHEADER* bih, const EncodeParam* p, int mode);
  static int Encode(uint32_t h, EncodeFrameParam* p);
  static void Destroy(uint32_t* ph);
  static int Prepare(uint32_t h);

  std::vector<CodecCreateCall> creates_;
  std::vector<CodecEncodeCall> encodes_;
  std::vector<uint32_t> prepares_;
  std::vector<uint32_t> live_;
  std::vector<int> frame_count_;  // by handle
  int destroys_ = 0;
  uint32_t next_handle_ = 1;
};

// ---- Image converter -------------------------------------------------------------------

struct ConverterInitCall {
  BITMAPINFOHEADER bih;
  int width;
  int height;
  int flag;
};

class FakeConverters : public Recorder {
 public:
  FakeConverters();
  ~FakeConverters();

  std::atomic<bool> fail_create{false};
  std::atomic<bool> throw_next_convert{false};
  std::atomic<bool> null_convert{false};
  std::atomic<bool> keep_sources{false};  // keep a copy of every converted source

  std::vector<ConverterInitCall> inits();
  int created();
  int released();
  int live();
  int converts();
  std::vector<int> convert_sizes();
  std::vector<const unsigned char*> convert_pointers();
  std::vector<std::vector<unsigned char>> sources();

  // Called by the fake objects.
  void OnInit(const ConverterInitCall& call);
  void OnConvert(const unsigned char* src, int size);
  void OnRelease();

 private:
  static ISuperImageConvert* CreateImage();
  static ISuperYUVConvert* CreateYUV();

  std::vector<ConverterInitCall> inits_;
  std::vector<int> sizes_;
  std::vector<const unsigned char*> pointers_;
  std::vector<std::vector<unsigned char>> sources_;
  int created_ = 0;
  int released_ = 0;
};

// ---- Legacy capture manager ------------------------------------------------------------

class FakeCaptureMgr : public IScreenCaptureMgr, public Recorder {
 public:
  FakeCaptureMgr();
  ~FakeCaptureMgr();

  int Initialize(IScreenCaptureHandler* pHandler, int nBitCount) override;
  int StartCapture() override;
  int RefreshFormat() override;
  void StopCapture() override;
  void CaptureScreen() override;
  int IsPointShared(POINT* pt) override;
  void AddShareProcess(DWORD dwProcessId) override;
  void RemoveShareProcess(DWORD dwProcessId) override;
  void SetShareDesktop(int bShareDesktop) override;
  void AbandonDisplay() override;

  // Knobs.
  std::atomic<bool> fail_create{false};
  // CaptureScreen waits as for a display that does not answer, until AbandonDisplay (or
  // Unstall); then it delivers nothing.
  std::atomic<bool> stall{false};
  void Unstall() {
    stall = false;
    std::lock_guard<std::mutex> lock(mu_);
    Notify();
  }
  std::atomic<int> initialize_result{1};
  std::atomic<int> start_result{1};
  std::atomic<int> point_result{0};
  // Reported through OnCaptureFormat from Initialize when set.
  bool report_format = false;
  ScreenCaptureFormat format{};
  int format_size = 0;
  // Delivered through OnCaptureFrame at every CaptureScreen when set.
  std::vector<unsigned char> picture;
  // Clock read at each CaptureScreen (the encoder's clock in pacing tests).
  std::function<unsigned long()> clock;

  int created();
  int destroyed();
  int initializes();
  int init_bits();
  int starts();
  int stops();
  int captures();
  std::vector<unsigned long> capture_times();
  std::vector<int> share_desktop();
  std::vector<DWORD> added();
  std::vector<DWORD> removed();
  int point_queries();
  int refreshes();
  int abandons();

 private:
  static IScreenCaptureMgr* Create();
  static void DestroyMgr();

  IScreenCaptureHandler* handler_ = nullptr;
  int abandons_ = 0;
  int created_ = 0, destroyed_ = 0, initializes_ = 0, init_bits_ = 0, starts_ = 0, stops_ = 0;
  int point_queries_ = 0;
  int refreshes_ = 0;
  std::vector<unsigned long> capture_times_;
  std::vector<int> share_desktop_;
  std::vector<DWORD> added_, removed_;
};

// ---- New capture object ----------------------------------------------------------------

class FakeCapture2020 : public IScreenCapture2020, public Recorder {
 public:
  FakeCapture2020();
  ~FakeCapture2020();

  bool InitCapture(int nParam) override;
  void UninitCapture() override;
  void SetShareWindow(HWND hWnd) override;
  void SetShareSelf(int bShareSelf) override;
  bool IsPointShared(int x, int y) override;
  void SetSwitchA(int nValue) override;
  void SetSwitchB(int nValue) override;
  void SetCaptureSize(int nWidth, int nHeight) override;
  int GetScreenWidth() override;
  int GetScreenHeight() override;
  void SetFrameRate(int nFPS) override;
  int64_t CaptureFrame(unsigned char* pBuffer, int nTimeoutMs) override;
  void AbandonDisplay() override;

  // Knobs.
  std::atomic<bool> fail_create{false};
  // CaptureFrame waits as for a display that does not answer, until AbandonDisplay (or
  // Unstall); then it answers -1.
  std::atomic<bool> stall{false};
  void Unstall() {
    stall = false;
    std::lock_guard<std::mutex> lock(mu_);
    Notify();
  }
  std::atomic<bool> init_result{true};
  std::atomic<int> screen_width{1280};
  std::atomic<int> screen_height{720};
  std::atomic<bool> point_result{false};
  // Results handed out in order; when empty, CaptureFrame waits about a millisecond and
  // answers 0. A result above 0 writes a picture of the capture size whose bytes are all
  // the picture number (1, 2, ...).
  void Script(std::initializer_list<int64_t> results);
  void Script(const std::vector<int64_t>& results);

  int created();
  int destroyed();
  int uninits();
  int init_param();
  std::vector<HWND> share_windows();
  std::vector<int> share_self();
  std::vector<std::pair<int, int>> capture_sizes();
  std::vector<int> frame_rates();
  int switch_a();
  int switch_b();
  int captures();  // CaptureFrame calls
  int timeout();   // time-out of the last call
  int pictures();  // pictures written
  // Distinct buffers seen since the last capture-size change.
  int buffers_since_resize();
  bool script_done();
  int abandons();

 private:
  static IScreenCapture2020* Create();
  static void Destroy(IScreenCapture2020* p);

  std::deque<int64_t> script_;
  int abandons_ = 0;
  int created_ = 0, destroyed_ = 0, uninits_ = 0, init_param_ = -1, switch_a_ = 0, switch_b_ = 0;
  int captures_ = 0, timeout_ = -1, pictures_ = 0;
  int width_ = 0, height_ = 0;
  std::vector<HWND> share_windows_;
  std::vector<int> share_self_;
  std::vector<std::pair<int, int>> capture_sizes_;
  std::vector<int> frame_rates_;
  std::vector<unsigned char*> buffers_;
};

// ---- Host objects ----------------------------------------------------------------------

struct Packet {
  std::vector<unsigned char> bytes;
  int kind;
};

class RecordingSink : public IScreenDataTran, public Recorder {
 public:
  int SendScreenData(unsigned char* pData, int nLen, int nKind) override;
  std::vector<Packet> packets();
  size_t count();
  bool WaitForPackets(size_t n, int timeout_ms = 5000);

 private:
  std::vector<Packet> packets_;
};

class RecordingRecorder : public IScreenRecord, public Recorder {
 public:
  void SetShareMode(int nMode) override;
  void InputScreenData(unsigned char* pData, int nSize) override;
  int GetRecordState() override;

  std::atomic<int> record_state{1};
  // While set, InputScreenData waits until Unblock (to hold a picture before encoding).
  std::atomic<bool> block_input{false};
  void Unblock();
  int inputs();
  std::vector<int> modes();
  std::vector<int> picture_sizes();
  int state_queries();

 private:
  std::vector<int> modes_;
  std::vector<int> sizes_;
  int state_queries_ = 0;
};

class RecordingNotify : public IScreenShareNotify, public Recorder {
 public:
  void OnShareNotify(int nEvent) override;
  std::vector<int> events();

 private:
  std::vector<int> events_;
};

// Reads the little-endian 32-bit value at offset.
uint32_t ReadLe32(const std::vector<unsigned char>& bytes, size_t offset);

}  // namespace kse::test
