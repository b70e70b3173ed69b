#include "bilinear_scaler.h"

#include <libyuv/cpu_id.h>
#include <libyuv/planar_functions.h>
#include <string.h>

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KSE_BILINEAR_SSSE3 1
#endif

namespace kse::win32 {
namespace {

constexpr int kMaxSide = 32767;
constexpr int kGroup = 8;    // output bytes filtered together
constexpr int kWindow = 16;  // input bytes one group may read
constexpr int64_t kOne = 1 << 16;

// The first sample position and the step along one side, in 16.16, as libyuv's bilinear
// filter places them: shrinking centres each output on its share of the input, growing
// puts the first and last outputs on the first and last inputs.
void Slope(int from, int to, int64_t* start, int64_t* step) {
  if (to <= from) {
    *step = (static_cast<int64_t>(from) << 16) / to;
    *start = (*step >> 1) - kOne / 2;
  } else if (from > 1) {
    *step = ((static_cast<int64_t>(from) << 16) - 0x10001) / (to - 1);
    *start = 0;
  } else {
    *step = 0;
    *start = 0;
  }
}

// The blend of the filter, the same in the vector code: weights (128 - f, f) on the two
// inputs, rounded.
inline uint8_t Blend(uint8_t left, uint8_t right, uint8_t left_weight, uint8_t right_weight) {
  return static_cast<uint8_t>((left * left_weight + right * right_weight + 64) >> 7);
}

#if KSE_BILINEAR_SSSE3
// Each group of 8 output bytes: the pairs picked from its 16 input bytes are multiplied with
// their weights and added. pmaddubsw takes one side unsigned and the other signed, so the
// inputs are moved to -128..127 and 128 * 128 added back with the rounding: every sum stays
// within int16. Groups from `first` on; the last one may be short.
__attribute__((target("ssse3"))) void ScaleRowSsse3(const uint8_t* row,
                                                    uint8_t* dst,
                                                    const int32_t* base,
                                                    const uint8_t* pick,
                                                    const uint8_t* weight,
                                                    int first,
                                                    int groups,
                                                    int last_count) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i back = _mm_set1_epi16(128 * 128 + 64);
  for (int g = first; g < groups; ++g) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[g]));
    in = _mm_xor_si128(in, bias);
    const __m128i pairs =
        _mm_shuffle_epi8(in, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pick + g * 16)));
    __m128i sum = _mm_maddubs_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight + g * 16)), pairs);
    sum = _mm_srli_epi16(_mm_add_epi16(sum, back), 7);
    const __m128i out = _mm_packus_epi16(sum, sum);
    if (g + 1 < groups || last_count == kGroup) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + g * kGroup), out);
    } else {
      uint8_t tail[16];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(tail), out);
      memcpy(dst + g * kGroup, tail, static_cast<size_t>(last_count));
    }
  }
}

// Two groups at a time, one in each 128-bit lane (the shuffle works within lanes); the last
// group or two go through the SSSE3 code, which can store a short one.
__attribute__((target("avx2"))) void ScaleRowAvx2(const uint8_t* row,
                                                  uint8_t* dst,
                                                  const int32_t* base,
                                                  const uint8_t* pick,
                                                  const uint8_t* weight,
                                                  int groups,
                                                  int last_count) {
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i back = _mm256_set1_epi16(128 * 128 + 64);
  int g = 0;
  for (; g + 2 < groups; g += 2) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[g]));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[g + 1]));
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    in = _mm256_xor_si256(in, bias);
    const __m256i pairs = _mm256_shuffle_epi8(
        in, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pick + g * 16)));
    __m256i sum = _mm256_maddubs_epi16(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + g * 16)), pairs);
    sum = _mm256_srli_epi16(_mm256_add_epi16(sum, back), 7);
    // Each lane's 8 bytes sit in its low half: 64-bit words 0 and 2 side by side.
    const __m256i out = _mm256_permute4x64_epi64(_mm256_packus_epi16(sum, sum), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + g * kGroup), _mm256_castsi256_si128(out));
  }
  ScaleRowSsse3(row, dst, base, pick, weight, g, groups, last_count);
}
#endif

}  // namespace

bool BilinearScaler::Prepare(int sw, int sh, int dw, int dh, int pixel_bytes, const Clip& clip) {
  if (ready_ && sw == sw_ && sh == sh_ && dw == dw_ && dh == dh_ && pixel_bytes == pixel_bytes_ &&
      clip.x == clip_.x && clip.y == clip_.y && clip.width == clip_.width &&
      clip.height == clip_.height)
    return true;
  ready_ = false;
  if (sw < 1 || sh < 1 || dw < 1 || dh < 1 || sw > kMaxSide || sh > kMaxSide || dw > kMaxSide ||
      dh > kMaxSide || dw * 2 < sw || (pixel_bytes != 1 && pixel_bytes != 4))
    return false;
  if (clip.x < 0 || clip.y < 0 || clip.width < 1 || clip.height < 1 || clip.x > dw - clip.width ||
      clip.y > dh - clip.height)
    return false;
  // libyuv has kernels of its own, as fast, for exactly a half and three quarters.
  if ((dw * 2 == sw && dh * 2 == sh) || (dw * 4 == sw * 3 && dh * 4 == sh * 3))
    return false;
  int64_t x0, dx;
  Slope(sw, dw, &x0, &dx);
  Slope(sh, dh, &y0_, &dy_);
  const int64_t max_x = static_cast<int64_t>(sw - 1) << 16;
  auto position = [&](int j) { return std::clamp<int64_t>(x0 + j * dx, 0, max_x); };
  auto left = [&](int j) { return static_cast<int>(position(j) >> 16); };
  auto right = [&](int j) { return std::min(left(j) + 1, sw - 1); };
  first_byte_ = left(clip.x) * pixel_bytes;
  row_bytes_ = (right(clip.x + clip.width - 1) + 1) * pixel_bytes - first_byte_;
  out_bytes_ = clip.width * pixel_bytes;

  const int groups = (out_bytes_ + kGroup - 1) / kGroup;
  base_.resize(static_cast<size_t>(groups));
  pick_.assign(static_cast<size_t>(groups) * 16, 0);
  weight_.assign(static_cast<size_t>(groups) * 16, 0);
  for (int b = 0; b < out_bytes_; ++b) {
    const int g = b / kGroup, k = b % kGroup;
    const int j = clip.x + b / pixel_bytes, channel = b % pixel_bytes;
    // A group starts on a pixel, as 8 is a multiple of the pixel size.
    if (k == 0)
      base_[g] = left(j) * pixel_bytes - first_byte_;
    const int l = left(j) * pixel_bytes + channel - first_byte_ - base_[g];
    const int r = right(j) * pixel_bytes + channel - first_byte_ - base_[g];
    if (l >= kWindow || r >= kWindow)
      return false;  // cannot happen at half width or more
    const uint8_t f = static_cast<uint8_t>((position(j) >> 9) & 0x7F);
    pick_[g * 16 + 2 * k] = static_cast<uint8_t>(l);
    pick_[g * 16 + 2 * k + 1] = static_cast<uint8_t>(r);
    weight_[g * 16 + 2 * k] = static_cast<uint8_t>(128 - f);
    weight_[g * 16 + 2 * k + 1] = f;
  }
  row_.assign(static_cast<size_t>(row_bytes_) + kWindow, 0);
#if KSE_BILINEAR_SSSE3
  // libyuv's own answer, so that a test that masks libyuv's vector code masks this one too.
  ssse3_ = libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3) != 0;
  avx2_ = libyuv::TestCpuFlag(libyuv::kCpuHasAVX2) != 0;
#endif
  sw_ = sw;
  sh_ = sh;
  dw_ = dw;
  dh_ = dh;
  pixel_bytes_ = pixel_bytes;
  clip_ = clip;
  ready_ = true;
  return true;
}

void BilinearScaler::ScaleRow(const uint8_t* row, uint8_t* dst) const {
  const int groups = static_cast<int>(base_.size());
  const int last_count = out_bytes_ - (groups - 1) * kGroup;
#if KSE_BILINEAR_SSSE3
  if (avx2_) {
    ScaleRowAvx2(row, dst, base_.data(), pick_.data(), weight_.data(), groups, last_count);
    return;
  }
  if (ssse3_) {
    ScaleRowSsse3(row, dst, base_.data(), pick_.data(), weight_.data(), 0, groups, last_count);
    return;
  }
#endif
  for (int b = 0; b < out_bytes_; ++b) {
    const int g = b / kGroup, k = b % kGroup;
    const uint8_t* in = row + base_[g];
    const uint8_t* p = &pick_[g * 16 + 2 * k];
    const uint8_t* w = &weight_[g * 16 + 2 * k];
    dst[b] = Blend(in[p[0]], in[p[1]], w[0], w[1]);
  }
}

void BilinearScaler::Scale(const uint8_t* src,
                           ptrdiff_t src_stride,
                           uint8_t* dst,
                           ptrdiff_t dst_stride) {
  if (!ready_)
    return;
  const int64_t max_y = static_cast<int64_t>(sh_ - 1) << 16;
  for (int i = 0; i < clip_.height; ++i) {
    const int64_t y = std::clamp<int64_t>(y0_ + (clip_.y + i) * dy_, 0, max_y);
    const int top = static_cast<int>(y >> 16);
    const int below = std::min(top + 1, sh_ - 1);
    const int f = static_cast<int>((y >> 8) & 0xFF);
    // Into the row buffer even when f is 0: a group may read up to 15 bytes past the last
    // byte used, which the buffer has and the source may not.
    libyuv::InterpolatePlane(src + top * src_stride + first_byte_, 0,
                             src + below * src_stride + first_byte_, 0, row_.data(), 0, row_bytes_,
                             1, f);
    ScaleRow(row_.data(), dst + i * dst_stride);
  }
}

}  // namespace kse::win32
