// KeloCodec: I420 pictures to H.264 frames and back.
//
// Handles are 32-bit values; 0 means none. One handle is used by one thread at a time;
// handles of different threads work in parallel. Every function checks its arguments and
// reports failure by its result (0); none of them throws.
//
// Pictures are I420 described by a 40-byte header: positive even width and height (at most
// CODEC_MAX_SIDE each and CODEC_MAX_PIXELS in total), 12 bits per pixel, compression FOURCC "I420"
// (0x30323449), image size width * height * 12 / 8. The bytes are the Y plane, then U, then V,
// each plane without row padding. Rows are taken as they are: the system stores its pictures
// bottom row first, so the stream carries the picture upside down and the decoder hands back
// the same bottom-row-first layout.
#pragma once

#include <stdint.h>

#include "win32/types.h"

#define VIDEO_CODE_H264NEW 3
#define VIDEO_CODE_HD 4

// Largest picture either direction codes: each side at most 4096, 4096 x 2304 in all.
#define CODEC_MAX_SIDE 4096
#define CODEC_MAX_PIXELS (4096 * 2304)

#pragma pack(push, 1)
// Parameter record of CodecEncodeFrame and CodecDecodeFrame. Packed: 17 bytes on a
// 32-bit build, 25 on x86_64 (native pointers).
struct CodecFrameParam {
  unsigned char* pIn;        // input: I420 picture (encode) or compressed frame (decode)
  int32_t nInLen;            // input length in bytes
  unsigned char* pOut;       // output buffer
  int32_t nOutLen;           // set by the library on success: bytes written to pOut
  unsigned char byKeyFrame;  // encode: on input CODEC_REFINE_FRAME asks for a refinement (see
                             // CodecEncodeFrame), other values are ignored; on success 1 for a
                             // key (IDR) frame, 0 otherwise. Decode: the sender's flag; left
                             // unchanged.
};
#pragma pack(pop)
typedef CodecFrameParam EncodeFrameParam;
typedef CodecFrameParam DecodeFrameParam;

// Codec parameter block of CodecCreateEncoder: seven 32-bit integers, in this order. The
// system fills it with 1, frame rate, frame rate, 98, Q, bit rate, 7.
struct EncodeParam {
  // Encoding threads of the handle, as OpenH264 counts them: 0 and 1 one thread (the value
  // the encoder object passes, so its shares code on one thread); 2 to 4 that many threads,
  // each coding a fixed slice of the picture, and the index of the screen motion search of a
  // busy picture built in as many row bands; the output never depends on the threads'
  // timing. On busy screen content 4 threads win 1.5x at 1080p and 2.2x at 2160p (for 14% more
  // bytes there): fixed slices share out a picture whose changes gather in some of them, and
  // the index's writes are bound by memory; parallel handles scale over cores instead.
  int32_t nThreads;
  // Frames per second of the coded stream (the rate control's frame budget and the time
  // base of the key-frame interval). Values outside 1..60 are clamped to that range.
  int32_t nFrameRate;
  // Highest input frame rate; clamped to at least nFrameRate and at most 60.
  int32_t nFrameRate2;
  // Upper bound of the key-frame interval in frames (see nKeyFrameSeconds). 0 or less: no
  // bound beyond the seconds.
  int32_t nMaxKeyFrameInterval;
  // Quality value of the constant-QP mode: QP = Q - 11, limited to 0..51, so the system's
  // default Q 37 codes at QP 26 (text stays sharp: 42.4 dB PSNR-Y on 1080p screen content,
  // where QP 37 would give 33.8 dB). One step of Q is one step of QP: about 0.6 dB and 2% of
  // the bytes on screen content. Unused in bit-rate mode.
  int32_t nQ;
  // Target bit rate in bits per second of the bit-rate mode; must be above 0 there.
  // Unused in constant-QP mode.
  int32_t nBitRate;
  // Key-frame interval in seconds: a key (IDR) frame starts the stream and then recurs
  // every min(nKeyFrameSeconds * nFrameRate, nMaxKeyFrameInterval) frames, so a viewer that joins
  // late starts within that time. 0 or less: only the bound in frames applies; both 0 or less: only
  // the first frame is a key frame. The system's 7 and 98 give a key frame every 35 frames at 5
  // frames per second, 70 at 10 and 98 (3.3 s) at 30. A 1080p key frame of screen content at QP 26
  // is about 110 KB, some 20 average frames, so at 10 frames per second the interval adds about 1.6
  // KB per frame.
  int32_t nKeyFrameSeconds;
};

// Encoder modes of CodecCreateEncoder. The constant-QP mode codes every frame at the QP that
// nQ gives; every other mode follows nBitRate with the rate control (frames are never
// skipped: every picture in gives a frame out, and the rate control may overshoot the rate
// on busy content).
//   VIDEO_CODE_HD:      mode 1 is constant QP; 0, 2 and all others follow the bit rate.
//   VIDEO_CODE_H264NEW: mode 2 is constant QP; 1 and all others follow the bit rate.
// So one setting value 1 of the caller means constant QP whichever id it reaches.
#define CODEC_HD_MODE_CONSTANT_QP 1
#define CODEC_H264NEW_MODE_CONSTANT_QP 2

// Stream of each id (OpenH264's screen-content coding, one slice per thread, deblocking off,
// which on screen content saves 3% of the bytes and gains 0.2 dB):
//   VIDEO_CODE_HD:      Main profile, CABAC: about 14% fewer bytes at equal quality.
//   VIDEO_CODE_H264NEW: Constrained Baseline profile, CAVLC: the most widely decodable form.

// Input value of EncodeFrameParam.byKeyFrame that asks CodecEncodeFrame for a refinement.
#define CODEC_REFINE_FRAME 2

// Largest compressed frame the encoder ever writes to pOut.
#define CODEC_MAX_OUTPUT_BYTES 6220879

#pragma GCC visibility push(default)
extern "C" {
// Creates an encoder for pictures that pbih describes. nCodecId VIDEO_CODE_HD or
// VIDEO_CODE_H264NEW; any other id, a header that is not I420 as described above, a null
// pParam, or a bit-rate mode without a positive nBitRate gives 0.
uint32_t CodecCreateEncoder(int nCodecId,
                            const BITMAPINFOHEADER* pbih,
                            const EncodeParam* pParam,
                            int nEncMode);
// Encodes one picture: pIn points at exactly the header's image size (nInLen must equal it),
// pOut at room for CODEC_MAX_OUTPUT_BYTES. Returns 1 with nOutLen and byKeyFrame set when a
// frame was written, 0 on any failure (then nothing is written and the record is unchanged).
// byKeyFrame CODEC_REFINE_FRAME on input asks for a refinement: if the picture equals the last
// one encoded, the frame codes the difference of every macroblock to what the decoder shows
// again at a fine quantiser (screen content reaches about 50 dB PSNR-Y; the frame costs about
// what the picture's detail costs at that quality), so that a still screen turns crisp. A
// picture that differs is coded as usual. Any other input value is ignored.
int CodecEncodeFrame(uint32_t hEncoder, EncodeFrameParam* pParam);
// Between two frames: does now the work on the last frame encoded that the next frame would
// otherwise start with (the search index of the picture it refers to), so that the next
// CodecEncodeFrame takes less time. A caller calls it once the frame is on its way, while it
// waits for the next picture; the stream stays the same. Returns 1, or 0 for an unknown handle.
int CodecPrepareNextFrame(uint32_t hEncoder);
// Destroys the encoder *phEncoder names and sets *phEncoder to 0. Null or 0: nothing happens.
void CodecDestroyEncoder(uint32_t* phEncoder);
// Creates a decoder for a stream of the picture size that pbih describes. nCodecId must be 0.
// The decoder takes a stream's parameter sets into use only when they describe 8-bit 4:2:0
// pictures of exactly that visible size, coded in at most the macroblocks that size needs
// (rounded up to 16 columns and 32 rows); any other stream is refused before anything that
// grows with its picture is allocated, and the handle decodes again from the next key frame
// that fits.
// Memory: a handle keeps FFmpeg's decoder state for its stream until it is destroyed, mostly
// the pictures the stream keeps for reference and reordering (up to 16 reference pictures and
// the stream's reorder depth, each about 2 bytes per pixel with its macroblock data) and two
// copies of the largest packet received. Valid streams of the format come to about 43 bytes
// per pixel of the format plus 2 MB per handle, and 1.3 MB once per process: about 90 MB at
// 1920 x 1080, 390 MB at 4096 x 2304. FFmpeg also keeps about 4 KB for every NAL unit of the
// packet with the most of them, whatever their content: a packet of more than 1024 NAL units
// is refused unread, so that this stays below about 4 MB.
uint32_t CodecCreateDecoder(int nCodecId, const BITMAPINFOHEADER* pbih);
// Decodes one compressed frame (pIn, nInLen) into pOut, which must hold the header's image
// size. Returns 1 and sets nOutLen to that size when a picture of exactly the header's size
// came out; 0 otherwise (not decodable, damaged, not yet a picture, or another size), and
// then pOut is not written.
int CodecDecodeFrame(uint32_t hDecoder, DecodeFrameParam* pParam);
// Destroys the decoder *phDecoder names and sets *phDecoder to 0. Null or 0: nothing happens.
void CodecDestroyDecoder(uint32_t* phDecoder);
}
#pragma GCC visibility pop
