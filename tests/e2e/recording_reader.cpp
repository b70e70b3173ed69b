/*
 * Turns a recorded file into a list of luma pictures with millisecond time stamps. It picks one
 * video stream, feeds that stream's packets to a decoder and collects pictures after each packet,
 * then once more after a final flush. Only the first plane is kept, and a display matrix is noted
 * but not applied.
 */
#include "tests/e2e/recording_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <string.h>

namespace kse::testing {

Recording DecodeRecording(const std::string& path) {
  Recording r;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
    return r;
  avformat_find_stream_info(format, nullptr);
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) {
    avformat_close_input(&format);
    return r;
  }
  AVStream* stream = format->streams[index];
  r.has_matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr) != nullptr;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, stream->codecpar);
  decoder->thread_count = 1;
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // One packet may yield no picture or several, so this empties the decoder each time.
  auto take = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      DecodedFrame f;
      // Converts from the stream's time base: at 1/90000, a time stamp of 45000 becomes 500 ms.
      f.pts_ms = av_rescale_q(frame->best_effort_timestamp, stream->time_base, {1, 1000});
      r.width = frame->width;
      r.height = frame->height;
      f.luma.resize(static_cast<size_t>(frame->width) * frame->height);
      for (int y = 0; y < frame->height; ++y) {
        // linesize can exceed the width because of padding, so rows are copied singly into a
        // packed buffer.
        memcpy(&f.luma[static_cast<size_t>(y) * frame->width],
               frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], frame->width);
      }
      r.frames.push_back(std::move(f));
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(decoder, packet);
      take();
    }
    av_packet_unref(packet);
  }
  // A null packet starts draining; without it, pictures the decoder still holds back would be
  // lost.
  avcodec_send_packet(decoder, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  r.ok = !r.frames.empty();
  return r;
}

}  // namespace kse::testing
