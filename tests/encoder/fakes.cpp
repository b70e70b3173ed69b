/*
 * Stands in for the codec, converter and capture libraries and for the host's callbacks, so that
 * tests can steer the encoder and see what it asked for. A library fake's constructor publishes
 * the object in a global pointer and then installs a table of static functions, which find the
 * object again through that pointer. Calls are recorded under the mutex inherited from Recorder,
 * and getters return copies taken under the same mutex. Knobs are mostly atomics read without it.
 * One fake of each kind can be current at a time, and it must outlive the calls made through its
 * table.
 */
#include "fakes.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "platform/codec.h"
#include "platform/converters.h"
#include "platform/screen_capture.h"
#include "platform/screen_capture2020.h"

namespace kse::test {
namespace {

// Most entry points take no argument that could lead to the fake, so they go through these
// pointers and use them unchecked. Atomic, since a call may come from another thread than the one
// that built the fake.
std::atomic<FakeCodec*> g_codec{nullptr};
std::atomic<FakeConverters*> g_converters{nullptr};
std::atomic<FakeCaptureMgr*> g_mgr{nullptr};
std::atomic<FakeCapture2020*> g_capture{nullptr};

// One object per CreateImage call. It owns its output buffer but keeps all records in the owner,
// so they survive its own deletion.
class FakeImageConvert final : public ISuperImageConvert {
 public:
  explicit FakeImageConvert(FakeConverters* owner) : owner_(owner) {}
  void Init(BITMAPINFOHEADER bih, int w, int h, int flag) override {
    owner_->OnInit(ConverterInitCall{bih, w, h, flag});
    // Computed in 64 bits so that large dimensions do not overflow int. 1280 x 720 gives 1382400
    // bytes; a zero or negative product leaves the buffer empty, and Convert then returns null.
    const long long size = static_cast<long long>(w) * h * 3 / 2;
    out_.assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
  }
  unsigned char* Convert(unsigned char* src, int size) override {
    // Recorded before the failure knobs are looked at, so a call that throws or returns null still
    // counts in converts().
    owner_->OnConvert(src, size);
    // The exchange clears the flag as it reads it: exactly one call throws and the next one goes
    // on normally.
    if (owner_->throw_next_convert.exchange(false))
      throw std::runtime_error("convert");
    if (owner_->null_convert || out_.empty())
      return nullptr;
    out_[0] = src[0];  // lets the codec fake see which picture it got
    return out_.data();
  }
  void Release() override {
    // The owner must be told first, because owner_ is gone after the delete. The object came from
    // new in CreateImage, so the caller's pointer is dead once this returns.
    owner_->OnRelease();
    delete this;
  }

 private:
  FakeConverters* owner_;
  std::vector<unsigned char> out_;
};

}  // namespace

// Needs o + 4 <= b.size(); nothing is checked here. Bytes 28 01 00 00 (hex) give 0x128, or 296.
// The casts come before the shifts so that a top byte of 0x80 or more does not shift into the sign
// bit of an int.
uint32_t ReadLe32(const std::vector<unsigned char>& b, size_t o) {
  return static_cast<uint32_t>(b[o]) | (static_cast<uint32_t>(b[o + 1]) << 8) |
         (static_cast<uint32_t>(b[o + 2]) << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}

// ---- FakeCodec --------------------------------------------------------------------------

FakeCodec::FakeCodec() {
  // Static, so that the address handed over below stays valid after the constructor ends. The
  // order must match the fields of CodecEntryPoints; the null slots are entries this fake does not
  // provide.
  static const platform::CodecEntryPoints table = {Create,  Encode,  Destroy, nullptr,
                                                   nullptr, nullptr, Prepare};
  // Set before the table is installed, so that a call arriving through the table finds a fake to
  // work on.
  g_codec = this;
  platform::SetCodecForTesting(&table);
}

FakeCodec::~FakeCodec() {
  // The table stays installed, and its functions would now dereference null. Destroy whatever
  // still uses the codec before the fake.
  g_codec = nullptr;
}

uint32_t FakeCodec::Create(int id, const BITMAPINFOHEADER* bih, const EncodeParam* p, int mode) {
  FakeCodec* self = g_codec;
  std::lock_guard<std::mutex> lock(self->mu_);
  // Copies both structures, so neither pointer may be null and the caller may reuse them. Refused
  // calls are recorded too, since the checks come later.
  self->creates_.push_back(CodecCreateCall{id, *bih, *p, mode});
  self->Notify();
  if (id == VIDEO_CODE_HD && self->fail_hd)
    return 0;
  if (id == VIDEO_CODE_H264NEW && self->fail_h264new)
    return 0;
  if (id != VIDEO_CODE_HD && id != VIDEO_CODE_H264NEW)
    return 0;
  // Handles start at 1 because 0 means failure, and they are not reused, so a destroyed handle
  // never becomes live again.
  const uint32_t h = self->next_handle_++;
  self->live_.push_back(h);
  // Indexed by handle, hence h + 1 entries: handle 1 needs a size of 2, with slot 0 unused. Counts
  // of earlier handles are kept.
  self->frame_count_.resize(h + 1, 0);
  return h;
}

int FakeCodec::Prepare(uint32_t h) {
  FakeCodec* self = g_codec;
  std::lock_guard<std::mutex> lock(self->mu_);
  self->prepares_.push_back(h);
  return 1;
}

std::vector<uint32_t> FakeCodec::prepares() {
  std::lock_guard<std::mutex> lock(mu_);
  return prepares_;
}

int FakeCodec::Encode(uint32_t h, EncodeFrameParam* p) {
  FakeCodec* self = g_codec;
  {
    std::unique_lock<std::mutex> lock(self->mu_);
    // Recorded before the wait, so a test can see that a picture has reached the codec while it is
    // held there. The key-frame byte is saved now because it is overwritten with the result below.
    self->encodes_.push_back(CodecEncodeCall{h, p->nInLen, p->pIn[0], p->byKeyFrame});
    self->Notify();
    // Waiting gives up the mutex, so getters and Destroy can run meanwhile. That is why the handle
    // is looked up only afterwards: one destroyed during the wait yields 0.
    self->cv_.wait(lock, [self] { return !self->block_encode; });
    if (std::find(self->live_.begin(), self->live_.end(), h) == self->live_.end())
      return 0;
  }
  // Leaves before a frame number is taken, so a failed call does not shift the payload or
  // key-frame pattern of later frames.
  if (self->fail_encode)
    return 0;
  int n;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    n = self->frame_count_[h]++;
  }
  // Read once, so the bytes written and the length reported agree even if a test changes the knob
  // meanwhile. While write_output is set, pOut must have room for len bytes; a negative length
  // writes nothing but is still reported.
  const int len = self->out_len;
  if (self->write_output && len > 0) {
    for (int k = 0; k < len; ++k)
      p->pOut[k] = PayloadByte(p->pIn[0], n, k);
  }
  p->nOutLen = len;
  const int interval = self->key_interval;
  // With an interval of 3, frames 0, 3 and 6 are key frames. An interval of 0 or less gives none,
  // and the test for it also prevents a division by zero.
  p->byKeyFrame = (interval > 0 && n % interval == 0) ? 1 : 0;
  return 1;
}

void FakeCodec::Destroy(uint32_t* ph) {
  FakeCodec* self = g_codec;
  std::lock_guard<std::mutex> lock(self->mu_);
  // An unknown handle removes nothing but still counts as a destroy. The caller's variable is left
  // unchanged.
  self->live_.erase(std::remove(self->live_.begin(), self->live_.end(), *ph), self->live_.end());
  ++self->destroys_;
  self->Notify();
}

std::vector<CodecCreateCall> FakeCodec::creates() {
  std::lock_guard<std::mutex> lock(mu_);
  return creates_;
}
std::vector<CodecEncodeCall> FakeCodec::encodes() {
  std::lock_guard<std::mutex> lock(mu_);
  return encodes_;
}
int FakeCodec::destroys() {
  std::lock_guard<std::mutex> lock(mu_);
  return destroys_;
}
int FakeCodec::live_handles() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(live_.size());
}
void FakeCodec::Unblock() {
  // Changing the flag under the mutex keeps a waiter from missing the wake-up between testing its
  // predicate and going to sleep. Clearing block_encode directly does not notify.
  std::lock_guard<std::mutex> lock(mu_);
  block_encode = false;
  Notify();
}

// ---- FakeConverters --------------------------------------------------------------------

FakeConverters::FakeConverters() {
  static const platform::ConverterEntryPoints table = {CreateImage, CreateYUV};
  g_converters = this;
  platform::SetConvertersForTesting(&table);
}
FakeConverters::~FakeConverters() {
  g_converters = nullptr;
}

ISuperImageConvert* FakeConverters::CreateImage() {
  FakeConverters* self = g_converters;
  // A refused creation is not counted, so created() tells how many objects were really handed out.
  if (self->fail_create)
    return nullptr;
  std::lock_guard<std::mutex> lock(self->mu_);
  ++self->created_;
  return new FakeImageConvert(self);
}
ISuperYUVConvert* FakeConverters::CreateYUV() {
  return nullptr;
}

void FakeConverters::OnInit(const ConverterInitCall& call) {
  std::lock_guard<std::mutex> lock(mu_);
  inits_.push_back(call);
  Notify();
}
void FakeConverters::OnConvert(const unsigned char* src, int size) {
  std::lock_guard<std::mutex> lock(mu_);
  sizes_.push_back(size);
  // Kept only to compare addresses; the memory may be gone by the time a test reads the list. Use
  // keep_sources to look at contents.
  pointers_.push_back(src);
  if (keep_sources)
    sources_.emplace_back(src, src + size);
  Notify();
}
void FakeConverters::OnRelease() {
  std::lock_guard<std::mutex> lock(mu_);
  ++released_;
}
std::vector<ConverterInitCall> FakeConverters::inits() {
  std::lock_guard<std::mutex> lock(mu_);
  return inits_;
}
int FakeConverters::created() {
  std::lock_guard<std::mutex> lock(mu_);
  return created_;
}
int FakeConverters::released() {
  std::lock_guard<std::mutex> lock(mu_);
  return released_;
}
int FakeConverters::live() {
  std::lock_guard<std::mutex> lock(mu_);
  return created_ - released_;
}
int FakeConverters::converts() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(sizes_.size());
}
std::vector<int> FakeConverters::convert_sizes() {
  std::lock_guard<std::mutex> lock(mu_);
  return sizes_;
}
std::vector<const unsigned char*> FakeConverters::convert_pointers() {
  std::lock_guard<std::mutex> lock(mu_);
  return pointers_;
}
std::vector<std::vector<unsigned char>> FakeConverters::sources() {
  std::lock_guard<std::mutex> lock(mu_);
  return sources_;
}

// ---- FakeCaptureMgr --------------------------------------------------------------------

FakeCaptureMgr::FakeCaptureMgr() {
  static const platform::ScreenCaptureEntryPoints table = {Create, DestroyMgr};
  g_mgr = this;
  platform::SetScreenCaptureForTesting(&table);
}
FakeCaptureMgr::~FakeCaptureMgr() {
  g_mgr = nullptr;
}

// Hands out the fake itself, so repeated creations share one object and one set of records.
// DestroyMgr accordingly only counts and frees nothing.
IScreenCaptureMgr* FakeCaptureMgr::Create() {
  FakeCaptureMgr* self = g_mgr;
  if (self->fail_create)
    return nullptr;
  std::lock_guard<std::mutex> lock(self->mu_);
  ++self->created_;
  return self;
}
void FakeCaptureMgr::DestroyMgr() {
  FakeCaptureMgr* self = g_mgr;
  std::lock_guard<std::mutex> lock(self->mu_);
  ++self->destroyed_;
}

int FakeCaptureMgr::Initialize(IScreenCaptureHandler* pHandler, int nBitCount) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = pHandler;
    ++initializes_;
    init_bits_ = nBitCount;
    Notify();
  }
  // Called without the mutex, which is not recursive, so the handler may call back into this fake.
  // The format is reported even when initialize_result stands for a failure, and pHandler must not
  // be null then.
  if (report_format)
    pHandler->OnCaptureFormat(&format, format_size);
  return initialize_result;
}
int FakeCaptureMgr::StartCapture() {
  std::lock_guard<std::mutex> lock(mu_);
  ++starts_;
  return start_result;
}
int FakeCaptureMgr::RefreshFormat() {
  std::lock_guard<std::mutex> lock(mu_);
  ++refreshes_;
  return 1;
}
void FakeCaptureMgr::StopCapture() {
  std::lock_guard<std::mutex> lock(mu_);
  ++stops_;
  Notify();
}
void FakeCaptureMgr::CaptureScreen() {
  IScreenCaptureHandler* handler;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Without a clock a 0 is stored, because captures() is the length of this list. The clock runs
    // with the mutex held, so it must not call this fake's getters.
    capture_times_.push_back(clock ? clock() : 0);
    handler = handler_;
    Notify();
    if (stall) {
      // Ends without delivering a picture, even after Unstall. abandons_ is never reset, so after
      // one AbandonDisplay later stalled calls return at once.
      cv_.wait(lock, [this] { return abandons_ > 0 || !stall; });
      return;
    }
  }
  // Delivered on the calling thread and outside the mutex, so the handler may use this fake. The
  // picture itself is not guarded: set it before captures can run.
  if (!picture.empty() && handler != nullptr)
    handler->OnCaptureFrame(picture.data());
}
int FakeCaptureMgr::IsPointShared(POINT*) {
  std::lock_guard<std::mutex> lock(mu_);
  ++point_queries_;
  return point_result;
}
void FakeCaptureMgr::AddShareProcess(DWORD id) {
  std::lock_guard<std::mutex> lock(mu_);
  added_.push_back(id);
}
void FakeCaptureMgr::RemoveShareProcess(DWORD id) {
  std::lock_guard<std::mutex> lock(mu_);
  removed_.push_back(id);
}
void FakeCaptureMgr::SetShareDesktop(int b) {
  std::lock_guard<std::mutex> lock(mu_);
  share_desktop_.push_back(b);
}
void FakeCaptureMgr::AbandonDisplay() {
  std::lock_guard<std::mutex> lock(mu_);
  ++abandons_;
  Notify();
}

// Defines a getter for the field of the same name plus an underscore. The return value is copied
// before the lock is released, so callers hold a snapshot.
#define KSE_FAKE_GETTER(cls, type, name)   \
  type cls::name() {                       \
    std::lock_guard<std::mutex> lock(mu_); \
    return name##_;                        \
  }
KSE_FAKE_GETTER(FakeCaptureMgr, int, created)
KSE_FAKE_GETTER(FakeCaptureMgr, int, destroyed)
KSE_FAKE_GETTER(FakeCaptureMgr, int, initializes)
KSE_FAKE_GETTER(FakeCaptureMgr, int, init_bits)
KSE_FAKE_GETTER(FakeCaptureMgr, int, starts)
KSE_FAKE_GETTER(FakeCaptureMgr, int, stops)
KSE_FAKE_GETTER(FakeCaptureMgr, std::vector<unsigned long>, capture_times)
KSE_FAKE_GETTER(FakeCaptureMgr, std::vector<int>, share_desktop)
KSE_FAKE_GETTER(FakeCaptureMgr, std::vector<DWORD>, added)
KSE_FAKE_GETTER(FakeCaptureMgr, std::vector<DWORD>, removed)
KSE_FAKE_GETTER(FakeCaptureMgr, int, point_queries)
KSE_FAKE_GETTER(FakeCaptureMgr, int, refreshes)
KSE_FAKE_GETTER(FakeCaptureMgr, int, abandons)
int FakeCaptureMgr::captures() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(capture_times_.size());
}

// ---- FakeCapture2020 -------------------------------------------------------------------

FakeCapture2020::FakeCapture2020() {
  static const platform::ScreenCapture2020EntryPoints table = {Create, Destroy};
  g_capture = this;
  platform::SetScreenCapture2020ForTesting(&table);
}
FakeCapture2020::~FakeCapture2020() {
  g_capture = nullptr;
}

IScreenCapture2020* FakeCapture2020::Create() {
  FakeCapture2020* self = g_capture;
  if (self->fail_create)
    return nullptr;
  std::lock_guard<std::mutex> lock(self->mu_);
  ++self->created_;
  return self;
}
void FakeCapture2020::Destroy(IScreenCapture2020*) {
  FakeCapture2020* self = g_capture;
  std::lock_guard<std::mutex> lock(self->mu_);
  // Only counted: the object belongs to the test and remains readable after the encoder has let go
  // of it.
  ++self->destroyed_;
  self->Notify();
}

bool FakeCapture2020::InitCapture(int nParam) {
  std::lock_guard<std::mutex> lock(mu_);
  init_param_ = nParam;
  return init_result;
}
void FakeCapture2020::UninitCapture() {
  std::lock_guard<std::mutex> lock(mu_);
  ++uninits_;
}
void FakeCapture2020::SetShareWindow(HWND hWnd) {
  std::lock_guard<std::mutex> lock(mu_);
  share_windows_.push_back(hWnd);
}
void FakeCapture2020::SetShareSelf(int b) {
  std::lock_guard<std::mutex> lock(mu_);
  share_self_.push_back(b);
}
bool FakeCapture2020::IsPointShared(int, int) {
  return point_result;
}
void FakeCapture2020::SetSwitchA(int v) {
  std::lock_guard<std::mutex> lock(mu_);
  switch_a_ = v;
}
void FakeCapture2020::SetSwitchB(int v) {
  std::lock_guard<std::mutex> lock(mu_);
  switch_b_ = v;
}
void FakeCapture2020::SetCaptureSize(int w, int h) {
  std::lock_guard<std::mutex> lock(mu_);
  width_ = w;
  height_ = h;
  capture_sizes_.emplace_back(w, h);
  // Forgets the buffers even if the size is the same as before, so buffers_since_resize() restarts
  // at 0 with each call.
  buffers_.clear();
}
int FakeCapture2020::GetScreenWidth() {
  return screen_width;
}
int FakeCapture2020::GetScreenHeight() {
  return screen_height;
}
void FakeCapture2020::SetFrameRate(int fps) {
  std::lock_guard<std::mutex> lock(mu_);
  frame_rates_.push_back(fps);
}

void FakeCapture2020::AbandonDisplay() {
  std::lock_guard<std::mutex> lock(mu_);
  ++abandons_;
  Notify();
}

int64_t FakeCapture2020::CaptureFrame(unsigned char* buffer, int timeout_ms) {
  int64_t result;
  size_t size;
  int number = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++captures_;
    timeout_ = timeout_ms;
    // Keeps each address once: calls with buffers A, B, A count as 2.
    if (std::find(buffers_.begin(), buffers_.end(), buffer) == buffers_.end()) {
      buffers_.push_back(buffer);
    }
    // Tested before the script, so a stalled call uses up none of the scripted results.
    if (stall) {
      Notify();
      cv_.wait(lock, [this] { return abandons_ > 0 || !stall; });
      return CAPTURE2020_ERROR;
    }
    if (script_.empty()) {
      Notify();
      // The short pause keeps a polling caller from spinning. A Script call may end it early, but
      // this call still answers 0 and the next one takes the new result. timeout_ms is recorded,
      // not obeyed.
      cv_.wait_for(lock, std::chrono::milliseconds(1));
      return 0;
    }
    result = script_.front();
    script_.pop_front();
    size = static_cast<size_t>(width_) * height_ * 3 / 2;
    // Only positive results advance the number: a script of 1, 0, 1 fills buffers with 1 and then
    // 2. The fill keeps the low 8 bits, so picture 256 is all zeros.
    if (result > 0)
      number = ++pictures_;
  }
  // Written outside the lock: a buffer too small for the capture size shows under ASan.
  if (result > 0)
    memset(buffer, number & 0xFF, size);
  {
    // pictures() has counted the picture before its bytes were written; this second wake-up comes
    // when they are in the buffer.
    std::lock_guard<std::mutex> lock(mu_);
    Notify();
  }
  return result;
}

void FakeCapture2020::Script(std::initializer_list<int64_t> results) {
  Script(std::vector<int64_t>(results));
}
void FakeCapture2020::Script(const std::vector<int64_t>& results) {
  std::lock_guard<std::mutex> lock(mu_);
  // Appends, so a test can extend a script that is still running.
  script_.insert(script_.end(), results.begin(), results.end());
  Notify();
}

KSE_FAKE_GETTER(FakeCapture2020, int, created)
KSE_FAKE_GETTER(FakeCapture2020, int, destroyed)
KSE_FAKE_GETTER(FakeCapture2020, int, uninits)
KSE_FAKE_GETTER(FakeCapture2020, int, init_param)
KSE_FAKE_GETTER(FakeCapture2020, std::vector<HWND>, share_windows)
KSE_FAKE_GETTER(FakeCapture2020, std::vector<int>, share_self)
KSE_FAKE_GETTER(FakeCapture2020, std::vector<int>, frame_rates)
KSE_FAKE_GETTER(FakeCapture2020, int, switch_a)
KSE_FAKE_GETTER(FakeCapture2020, int, switch_b)
KSE_FAKE_GETTER(FakeCapture2020, int, captures)
KSE_FAKE_GETTER(FakeCapture2020, int, pictures)
KSE_FAKE_GETTER(FakeCapture2020, int, abandons)
std::vector<std::pair<int, int>> FakeCapture2020::capture_sizes() {
  std::lock_guard<std::mutex> lock(mu_);
  return capture_sizes_;
}
int FakeCapture2020::timeout() {
  std::lock_guard<std::mutex> lock(mu_);
  return timeout_;
}
int FakeCapture2020::buffers_since_resize() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(buffers_.size());
}
bool FakeCapture2020::script_done() {
  std::lock_guard<std::mutex> lock(mu_);
  // True as soon as the last result has been taken, which can be just before the CaptureFrame call
  // that took it returns.
  return script_.empty();
}

// ---- Host objects ----------------------------------------------------------------------

int RecordingSink::SendScreenData(unsigned char* pData, int nLen, int nKind) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copies the bytes, so the sender may reuse its buffer at once. nLen must not be negative.
  packets_.push_back(Packet{std::vector<unsigned char>(pData, pData + nLen), nKind});
  Notify();
  return 1;
}
std::vector<Packet> RecordingSink::packets() {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_;
}
size_t RecordingSink::count() {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_.size();
}
bool RecordingSink::WaitForPackets(size_t n, int timeout_ms) {
  // count() locks the mutex itself, which works because WaitUntil runs the predicate unlocked.
  return WaitUntil([this, n] { return count() >= n; }, timeout_ms);
}

void RecordingRecorder::SetShareMode(int nMode) {
  std::lock_guard<std::mutex> lock(mu_);
  modes_.push_back(nMode);
}
void RecordingRecorder::InputScreenData(unsigned char*, int nSize) {
  std::unique_lock<std::mutex> lock(mu_);
  // Stored before the wait, so inputs() shows the picture while its caller is still held here.
  sizes_.push_back(nSize);
  Notify();
  cv_.wait(lock, [this] { return !block_input; });
}
void RecordingRecorder::Unblock() {
  std::lock_guard<std::mutex> lock(mu_);
  block_input = false;
  Notify();
}
int RecordingRecorder::inputs() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(sizes_.size());
}
int RecordingRecorder::GetRecordState() {
  std::lock_guard<std::mutex> lock(mu_);
  ++state_queries_;
  return record_state;
}
std::vector<int> RecordingRecorder::modes() {
  std::lock_guard<std::mutex> lock(mu_);
  return modes_;
}
std::vector<int> RecordingRecorder::picture_sizes() {
  std::lock_guard<std::mutex> lock(mu_);
  return sizes_;
}
int RecordingRecorder::state_queries() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_queries_;
}

void RecordingNotify::OnShareNotify(int nEvent) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(nEvent);
  Notify();
}
std::vector<int> RecordingNotify::events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

}  // namespace kse::test
