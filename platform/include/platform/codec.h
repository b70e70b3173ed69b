// Seam to the codec library. The encoder and the decoder call the codec only through
// these wrappers; tests bind a fake table with SetCodecForTesting.
#pragma once

#include <stdint.h>

#include "KeloCodec.h"

namespace kse::platform {

struct CodecEntryPoints {
  uint32_t (*CreateEncoder)(int nCodecId, const BITMAPINFOHEADER* pbih, const EncodeParam* pParam,
                            int nEncMode);
  int (*EncodeFrame)(uint32_t hEncoder, EncodeFrameParam* pParam);
  void (*DestroyEncoder)(uint32_t* phEncoder);
  uint32_t (*CreateDecoder)(int nCodecId, const BITMAPINFOHEADER* pbih);
  int (*DecodeFrame)(uint32_t hDecoder, DecodeFrameParam* pParam);
  void (*DestroyDecoder)(uint32_t* phDecoder);
  int (*PrepareNextFrame)(uint32_t hEncoder);  // may be null: nothing to prepare
};

// The table in force: the real library unless a test bound another.
const CodecEntryPoints& Codec();
// Binds a table (not owned; outlives its use); null restores the real library.
void SetCodecForTesting(const CodecEntryPoints* pTable);

inline uint32_t CodecCreateEncoder(int id, const BITMAPINFOHEADER* bih, const EncodeParam* p,
                                   int mode) {
  return Codec().CreateEncoder(id, bih, p, mode);
}
inline int CodecEncodeFrame(uint32_t h, EncodeFrameParam* p) { return Codec().EncodeFrame(h, p); }
inline void CodecDestroyEncoder(uint32_t* ph) { Codec().DestroyEncoder(ph); }
inline int CodecPrepareNextFrame(uint32_t h) {
  return Codec().PrepareNextFrame != nullptr ? Codec().PrepareNextFrame(h) : 0;
}
inline uint32_t CodecCreateDecoder(int id, const BITMAPINFOHEADER* bih) {
  return Codec().CreateDecoder(id, bih);
}
inline int CodecDecodeFrame(uint32_t h, DecodeFrameParam* p) { return Codec().DecodeFrame(h, p); }
inline void CodecDestroyDecoder(uint32_t* ph) { Codec().DestroyDecoder(ph); }

// Owns one codec handle (0 when none). reset() destroys it with Destroy, given the address
// of the handle as the codec interface asks, and sets it to 0; the destructor does the same
// for a handle that its owner did not release.
template <void (*Destroy)(uint32_t*)>
class CodecHandle {
 public:
  CodecHandle() = default;
  ~CodecHandle() { reset(); }
  CodecHandle(const CodecHandle&) = delete;
  CodecHandle& operator=(const CodecHandle&) = delete;

  uint32_t get() const { return handle_; }
  // Takes the result of a creation (0 when it failed). The owner released the previous
  // handle first, so that the old one is gone before the new one is made.
  void adopt(uint32_t handle) {
    reset();
    handle_ = handle;
  }
  void reset() {
    if (handle_ == 0)
      return;
    Destroy(&handle_);
    handle_ = 0;
  }

 private:
  uint32_t handle_ = 0;
};

using EncoderHandle = CodecHandle<CodecDestroyEncoder>;
using DecoderHandle = CodecHandle<CodecDestroyDecoder>;

}  // namespace kse::platform
