// The exported functions: argument checks, the handle tables, and the boundary that no
// exception crosses.
#include <atomic>

#include "KeloCodec.h"
#include "h264_decoder.h"
#include "h264_encoder.h"
#include "handle_table.h"

namespace kse::codec {

// Counts up from 1, and the atomic step gives concurrent callers different values. After
// 0xFFFFFFFF the sum wraps to 0, which means "no handle", so a second step is taken and yields 1.
uint32_t NextHandleValue() {
  static std::atomic<uint32_t> next{0};
  uint32_t value = next.fetch_add(1, std::memory_order_relaxed) + 1;
  if (value == 0) value = next.fetch_add(1, std::memory_order_relaxed) + 1;
  return value;
}

namespace {

// Built on first use and never deleted, so no destructor runs at process exit while another thread
// may still be inside a call.
HandleTable<H264Encoder>& Encoders() {
  static HandleTable<H264Encoder>* table = new HandleTable<H264Encoder>;  // lives until exit
  return *table;
}

HandleTable<H264Decoder>& Decoders() {
  static HandleTable<H264Decoder>* table = new HandleTable<H264Decoder>;  // lives until exit
  return *table;
}

}  // namespace
}  // namespace kse::codec

using kse::codec::Decoders;
using kse::codec::Encoders;

extern "C" uint32_t CodecCreateEncoder(int nCodecId, const BITMAPINFOHEADER* pbih,
                                       const EncodeParam* pParam, int nEncMode) {
  // The try block also covers building the table on first use, so running out of memory there
  // gives 0 too.
  try {
    kse::codec::EncoderSettings settings;
    if (!kse::codec::MakeEncoderSettings(nCodecId, pbih, pParam, nEncMode, &settings)) return 0;
    return Encoders().Add(kse::codec::H264Encoder::Create(settings));
  } catch (...) {
    return 0;
  }
}

extern "C" int CodecEncodeFrame(uint32_t hEncoder, EncodeFrameParam* pParam) {
  try {
    if (pParam == nullptr) return 0;
    auto encoder = Encoders().Find(hEncoder);
    return encoder ? encoder->Encode(pParam) : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" int CodecPrepareNextFrame(uint32_t hEncoder) {
  try {
    auto encoder = Encoders().Find(hEncoder);
    if (!encoder) return 0;
    // The step reports no result of its own; the 1 says only that the handle was found.
    encoder->PrepareNextFrame();
    return 1;
  } catch (...) {
    return 0;
  }
}

// The caller's variable becomes 0 even if the removal throws, so a repeated call passes 0, a value
// NextHandleValue never returns.
extern "C" void CodecDestroyEncoder(uint32_t* phEncoder) {
  if (phEncoder == nullptr) return;
  try {
    Encoders().Remove(*phEncoder);
  } catch (...) {
  }
  *phEncoder = 0;
}

extern "C" uint32_t CodecCreateDecoder(int nCodecId, const BITMAPINFOHEADER* pbih) {
  try {
    if (nCodecId != 0) return 0;
    kse::codec::PictureSize size;
    // The header is checked first, so a refused one costs no FFmpeg set-up.
    if (!kse::codec::ParseI420Header(pbih, &size)) return 0;
    return Decoders().Add(kse::codec::H264Decoder::Create(size));
  } catch (...) {
    return 0;
  }
}

extern "C" int CodecDecodeFrame(uint32_t hDecoder, DecodeFrameParam* pParam) {
  try {
    if (pParam == nullptr) return 0;
    auto decoder = Decoders().Find(hDecoder);
    // Decode writes nOutLen only when a picture came out; on 0 the record keeps its old value.
    return decoder ? decoder->Decode(pParam) : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" void CodecDestroyDecoder(uint32_t* phDecoder) {
  if (phDecoder == nullptr) return;
  try {
    Decoders().Remove(*phDecoder);
  } catch (...) {
  }
  *phDecoder = 0;
}
