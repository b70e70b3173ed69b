// Fakes of the codec and the YUV converter for the decoder's tests, bound through the
// platform seams while an object of the fake exists. Knobs and counters, no mock framework.
// One fake of each kind at a time; the counters may be read from any thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/codec.h"
#include "platform/converters.h"

namespace kse::testing {

class FakeCodec {
 public:
  FakeCodec();   // binds itself as the codec
  ~FakeCodec();  // restores the real codec

  // Knobs.
  void set_create_result(uint32_t handle) { create_result_ = handle; }
  void set_decode_result(int result) { decode_result_ = result; }
  void set_decode_throws(bool throws) { decode_throws_ = throws; }
  // Bytes written to the output buffer of each successful decode (up to the size that the
  // decoder was created with); empty writes nothing.
  void set_decoded_picture(std::vector<uint8_t> picture);

  // Counters and what the last calls saw.
  int creates() const { return creates_; }
  int destroys() const { return destroys_; }
  int decodes() const { return decodes_; }
  int live_decoders() const { return creates_ok_ - destroys_; }
  BITMAPINFOHEADER last_create_header() const;
  std::vector<uint8_t> last_decode_input() const;
  int last_decode_length() const { return last_decode_length_; }
  uint8_t last_decode_key_frame() const { return last_key_frame_; }

 private:
  static uint32_t CreateDecoder(int id, const BITMAPINFOHEADER* bih);
  static int DecodeFrame(uint32_t handle, DecodeFrameParam* param);
  static void DestroyDecoder(uint32_t* handle);

  std::atomic<uint32_t> create_result_{7};
  std::atomic<int> decode_result_{1};
  std::atomic<bool> decode_throws_{false};
  std::atomic<int> creates_{0};
  std::atomic<int> creates_ok_{0};
  std::atomic<int> destroys_{0};
  std::atomic<int> decodes_{0};
  std::atomic<int> last_decode_length_{-1};
  std::atomic<uint8_t> last_key_frame_{0};
  mutable std::mutex mutex_;  // guards the members below
  BITMAPINFOHEADER last_header_{};
  uint32_t created_size_ = 0;
  std::vector<uint8_t> picture_;
  std::vector<uint8_t> last_input_;
  platform::CodecEntryPoints table_{};
};

// YUV converter fake. Each object owns an output buffer of the size its Init header
// names, released by Release, so a paint from a released picture shows under ASan.
// Convert fills it with the picture set by set_rgb_picture (cut or padded with zero).
class FakeConverters {
 public:
  FakeConverters();
  ~FakeConverters();

  void set_create_null(bool null) { create_null_ = null; }
  void set_convert_throws(bool throws) { convert_throws_ = throws; }
  void set_convert_null(bool null) { convert_null_ = null; }
  void set_rgb_picture(std::vector<uint8_t> picture);

  int creates() const { return creates_; }
  int inits() const { return inits_; }
  int converts() const { return converts_; }
  int releases() const { return releases_; }
  BITMAPINFOHEADER last_init_header() const;
  int last_init_width() const { return last_init_width_; }
  int last_init_height() const { return last_init_height_; }

 private:
  class Converter;
  static ISuperYUVConvert* CreateYUV();

  std::atomic<bool> create_null_{false};
  std::atomic<bool> convert_throws_{false};
  std::atomic<bool> convert_null_{false};
  std::atomic<int> creates_{0};
  std::atomic<int> inits_{0};
  std::atomic<int> converts_{0};
  std::atomic<int> releases_{0};
  std::atomic<int> last_init_width_{0};
  std::atomic<int> last_init_height_{0};
  mutable std::mutex mutex_;  // guards the members below
  BITMAPINFOHEADER last_header_{};
  std::vector<uint8_t> picture_;
  platform::ConverterEntryPoints table_{};
};

}  // namespace kse::testing
