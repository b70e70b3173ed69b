/*
 * Makes synthetic desktop pictures and encodes runs of them for the codec tests. EncodeSequence
 * creates an encoder, feeds it ScreenPicture for frame 0 upwards, copies each output into the
 * result and destroys the encoder. The pictures depend only on size and frame index, so a test can
 * rebuild the source of a frame to compare with.
 */
#include "codec_test_util.h"

#include <gtest/gtest.h>

namespace kse::codec_test {

EncodeParam SystemParam(int fps, int q, int bit_rate) {
  return EncodeParam{1, fps, fps, 98, q, bit_rate, 7};
}

std::vector<uint8_t> ScreenPicture(int width, int height, int frame) {
  std::vector<uint8_t> pic(size_t(width) * height * 3 / 2);
  uint8_t* y = pic.data();
  uint8_t* u = y + size_t(width) * height;
  uint8_t* v = u + size_t(width / 2) * (height / 2);
  const int panel_x0 = width / 8, panel_x1 = width * 5 / 8;
  const int panel_y0 = height / 10, panel_y1 = height * 9 / 10;
  // Wraps so that the window stays inside the picture: at width 640 it starts at 320, and frame 27
  // gives 482 % 480 = 2. The height must be at least 4, as height / 4 is a divisor below.
  const int win_x0 = (width / 2 + frame * 6) % (width - width / 4);
  const int win_y0 = height / 3 + (frame * 2) % (height / 4);
  const int win_x1 = win_x0 + width / 4, win_y1 = win_y0 + height / 5;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      int value = 40 + (r * 160) / height;  // background: distinct rows
      if (c >= panel_x0 && c < panel_x1 && r >= panel_y0 && r < panel_y1) {
        value = 235;
        const int text_row = r - panel_y0 + frame * 3;
        const int line = text_row / 16, in_line = text_row % 16;
        const int glyph = (c - panel_x0) / 8, in_glyph = (c - panel_x0) % 8;
        const bool ink = in_line >= 3 && in_line < 12 && in_glyph < 6 &&
                         ((glyph * 7 + line * 13) % 11) > 2 &&
                         ((in_glyph + in_line + glyph + line) % 3 != 0);
        if (ink) value = 16;
      }
      if (c >= win_x0 && c < win_x1 && r >= win_y0 && r < win_y1) {
        // A dark bar of 20 rows, then stripes 32 pixels wide alternating between 200 and 160.
        value = (r - win_y0) < 20 ? 60 : 200 - ((c - win_x0) / 32) % 2 * 40;
      }
      y[size_t(r) * width + c] = uint8_t(value);
    }
  }
  for (int r = 0; r < height / 2; ++r) {
    for (int c = 0; c < width / 2; ++c) {
      const bool in_window = 2 * c >= win_x0 && 2 * c < win_x1 && 2 * r >= win_y0 && 2 * r < win_y1;
      u[size_t(r) * (width / 2) + c] = uint8_t(in_window ? 170 : 128 - (r * 20) / height);
      v[size_t(r) * (width / 2) + c] = uint8_t(in_window ? 90 : 128 + (r * 20) / height);
    }
  }
  return pic;
}

std::vector<EncodedFrame> EncodeSequence(int codec_id, int mode, const EncodeParam& param,
                                         int width, int height, int count) {
  std::vector<EncodedFrame> frames;
  const BITMAPINFOHEADER header = I420Header(width, height);
  uint32_t encoder = CodecCreateEncoder(codec_id, &header, &param, mode);
  // gtest's ASSERT macros need a void function, hence EXPECT with a return of its own.
  EXPECT_NE(encoder, 0u);
  if (encoder == 0) return frames;
  std::vector<uint8_t> out(CODEC_MAX_OUTPUT_BYTES);
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> picture = ScreenPicture(width, height, i);
    EncodeFrameParam p{};
    p.pIn = picture.data();
    p.nInLen = int32_t(picture.size());
    p.pOut = out.data();
    // Set again for every frame, since the value found here after the call becomes the frame's key
    // flag.
    p.byKeyFrame = 1;
    EXPECT_EQ(CodecEncodeFrame(encoder, &p), 1) << "frame " << i;
    EXPECT_GT(p.nOutLen, 0);
    EXPECT_LE(p.nOutLen, CODEC_MAX_OUTPUT_BYTES);
    // Leaves the loop rather than the function, so the encoder is still destroyed and the earlier
    // frames are returned.
    if (p.nOutLen <= 0) break;
    frames.push_back({std::vector<uint8_t>(out.begin(), out.begin() + p.nOutLen), p.byKeyFrame != 0});
  }
  CodecDestroyEncoder(&encoder);
  return frames;
}

}  // namespace kse::codec_test
