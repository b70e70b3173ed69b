/*
 * Replaces the codec and the picture converter with fakes, so that tests choose what the calls
 * return and see what was passed in. Constructing a fake installs its function table and
 * destroying it removes the table. The table holds plain functions that find their object through
 * g_codec or g_converters, so only one fake of each kind may be alive at a time, and it must
 * outlive every decoder and converter made through it.
 */
#include "fake_media.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

namespace kse::testing {
namespace {

FakeCodec* g_codec = nullptr;
FakeConverters* g_converters = nullptr;

uint32_t NoEncoder(int, const BITMAPINFOHEADER*, const EncodeParam*, int) { return 0; }
int NoEncode(uint32_t, EncodeFrameParam*) { return 0; }
void NoDestroyEncoder(uint32_t* h) { *h = 0; }

}  // namespace

FakeCodec::FakeCodec() {
  g_codec = this;
  table_ = {NoEncoder,   NoEncode,       NoDestroyEncoder, CreateDecoder,
            DecodeFrame, DestroyDecoder, nullptr /* nothing to prepare */};
  platform::SetCodecForTesting(&table_);
}

FakeCodec::~FakeCodec() {
  // The table goes first, the reverse of the constructor, so g_codec is set for as long as the
  // table is installed.
  platform::SetCodecForTesting(nullptr);
  g_codec = nullptr;
}

void FakeCodec::set_decoded_picture(std::vector<uint8_t> picture) {
  std::lock_guard<std::mutex> lock(mutex_);
  picture_ = std::move(picture);
}

BITMAPINFOHEADER FakeCodec::last_create_header() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_header_;
}

std::vector<uint8_t> FakeCodec::last_decode_input() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_input_;
}

uint32_t FakeCodec::CreateDecoder(int /*id*/, const BITMAPINFOHEADER* bih) {
  FakeCodec* self = g_codec;
  ++self->creates_;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->last_header_ = *bih;
    // Kept as the size of the output buffer, which limits what DecodeFrame writes later.
    self->created_size_ = bih->biSizeImage;
  }
  const uint32_t handle = self->create_result_;
  if (handle != 0) ++self->creates_ok_;
  return handle;
}

int FakeCodec::DecodeFrame(uint32_t /*handle*/, DecodeFrameParam* param) {
  FakeCodec* self = g_codec;
  ++self->decodes_;
  self->last_decode_length_ = param->nInLen;
  self->last_key_frame_ = param->byKeyFrame;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Reads exactly the input the decoder claims to pass: an overread shows under ASan.
    self->last_input_.assign(param->pIn, param->pIn + std::max(param->nInLen, 0));
  }
  // Thrown only after the input has been recorded, so a test can still inspect a decode that
  // failed.
  if (self->decode_throws_) throw std::runtime_error("fake decode failure");
  const int result = self->decode_result_;
  if (result != 0) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // A longer picture is cut to the created size. A shorter one leaves the rest of pOut
    // untouched, though nOutLen still reports the full size: 100 bytes for a size of 6144 copy 100
    // and report 6144.
    const size_t n = std::min<size_t>(self->picture_.size(), self->created_size_);
    if (n > 0) memcpy(param->pOut, self->picture_.data(), n);
    param->nOutLen = static_cast<int32_t>(self->created_size_);
  }
  return result;
}

void FakeCodec::DestroyDecoder(uint32_t* handle) {
  ++g_codec->destroys_;
  *handle = 0;
}

class FakeConverters::Converter final : public ISuperYUVConvert {
 public:
  explicit Converter(FakeConverters* owner) : owner_(owner) {}
  void Init(BITMAPINFOHEADER header, int width, int height, int /*flag*/) override {
    ++owner_->inits_;
    owner_->last_init_width_ = width;
    owner_->last_init_height_ = height;
    {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->last_header_ = header;
    }
    // Until this has run with a nonzero biSizeImage, Convert returns null.
    output_.assign(header.biSizeImage, 0);
  }
  unsigned char* Convert(unsigned char* /*i420*/) override {
    ++owner_->converts_;
    if (owner_->convert_throws_) throw std::runtime_error("fake convert failure");
    if (owner_->convert_null_ || output_.empty()) return nullptr;
    {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      const size_t n = std::min(output_.size(), owner_->picture_.size());
      if (n > 0) memcpy(output_.data(), owner_->picture_.data(), n);
    }
    // The buffer belongs to the converter and is valid until the next Init or Release.
    return output_.data();
  }
  // The private destructor makes this the only way to destroy a converter; the pointer is dead
  // afterwards.
  void Release() override {
    ++owner_->releases_;
    delete this;
  }

 private:
  ~Converter() = default;
  FakeConverters* owner_;
  std::vector<uint8_t> output_;
};

FakeConverters::FakeConverters() {
  g_converters = this;
  table_ = {nullptr, CreateYUV};
  platform::SetConvertersForTesting(&table_);
}

FakeConverters::~FakeConverters() {
  platform::SetConvertersForTesting(nullptr);
  g_converters = nullptr;
}

void FakeConverters::set_rgb_picture(std::vector<uint8_t> picture) {
  std::lock_guard<std::mutex> lock(mutex_);
  picture_ = std::move(picture);
}

BITMAPINFOHEADER FakeConverters::last_init_header() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_header_;
}

ISuperYUVConvert* FakeConverters::CreateYUV() {
  FakeConverters* self = g_converters;
  // Counted before the null check, so refused requests are included.
  ++self->creates_;
  if (self->create_null_) return nullptr;
  return new Converter(self);
}

}  // namespace kse::testing
