// KeloCodec: I420 pictures to H.264 frames and back.
//
// Handles are 32-bit values; 0 means none. One handle is used by one thread at a time;
// handles of different threads work in parallel.
#pragma once

#include <stdint.h>

#include "win32/types.h"

#define VIDEO_CODE_H264NEW 3
#define VIDEO_CODE_HD 4

#pragma pack(push, 1)
// Parameter record of CodecEncodeFrame and CodecDecodeFrame. Packed: 17 bytes on a
// 32-bit build, 25 on x86_64 (native pointers).
struct CodecFrameParam {
  unsigned char* pIn;   // input: I420 picture (encode) or compressed frame (decode)
  int32_t nInLen;       // input length in bytes
  unsigned char* pOut;  // output buffer
  int32_t nOutLen;      // set by the library: bytes written to pOut
  unsigned char byKeyFrame;  // encode: 1 in, non-zero out for a key frame; decode: sender's flag
};
#pragma pack(pop)
typedef CodecFrameParam EncodeFrameParam;
typedef CodecFrameParam DecodeFrameParam;

// Codec parameter block of CodecCreateEncoder: seven 32-bit integers, in this order.
// The meaning of each field is documented below by the library.
struct EncodeParam {
  int32_t nField1;      // always 1: see the library's documentation below
  int32_t nFrameRate;   // frames per second
  int32_t nFrameRate2;  // frames per second, again
  int32_t nField4;      // always 98: see below
  int32_t nQ;           // quality value Q
  int32_t nBitRate;     // bits per second
  int32_t nField7;      // always 7: see below
};

// Largest compressed frame the encoder ever writes to pOut.
#define CODEC_MAX_OUTPUT_BYTES 6220879

#pragma GCC visibility push(default)
extern "C" {
uint32_t CodecCreateEncoder(int nCodecId, const BITMAPINFOHEADER* pbih, const EncodeParam* pParam,
                            int nEncMode);
int CodecEncodeFrame(uint32_t hEncoder, EncodeFrameParam* pParam);
void CodecDestroyEncoder(uint32_t* phEncoder);
uint32_t CodecCreateDecoder(int nCodecId, const BITMAPINFOHEADER* pbih);
int CodecDecodeFrame(uint32_t hDecoder, DecodeFrameParam* pParam);
void CodecDestroyDecoder(uint32_t* phDecoder);
}
#pragma GCC visibility pop
