#include "recording_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <stdio.h>
#include <string.h>

namespace kse::testing {
namespace {

uint64_t BigEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = v << 8 | p[i];
  return v;
}

// An MP4 sample of H.264 with four-byte lengths before its NAL units: whether one is IDR (5).
bool HoldsIdrSlice(const uint8_t* data, int size) {
  int at = 0;
  while (at + 4 < size) {
    const uint64_t length = BigEndian(data + at, 4);
    if (length == 0 || length > uint64_t(size - at - 4))
      return false;
    if ((data[at + 4] & 0x1F) == 5)
      return true;
    at += 4 + static_cast<int>(length);
  }
  return false;
}

// The top-level boxes of the file: the media data offsets of the 'mdat' boxes that follow a
// 'moof'.
std::vector<int64_t> FragmentDataOffsets(const std::string& path) {
  std::vector<int64_t> offsets;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return offsets;
  int64_t at = 0;
  bool after_moof = false;
  uint8_t header[16];
  while (fseeko(f, at, SEEK_SET) == 0 && fread(header, 1, 8, f) == 8) {
    uint64_t size = BigEndian(header, 4);
    int64_t header_bytes = 8;
    if (size == 1) {
      if (fread(header + 8, 1, 8, f) != 8)
        break;
      size = BigEndian(header + 8, 8);
      header_bytes = 16;
    }
    if (size < uint64_t(header_bytes))
      break;  // 0 (to the end) or damaged: nothing more to walk
    const bool moof = memcmp(header + 4, "moof", 4) == 0;
    if (memcmp(header + 4, "mdat", 4) == 0 && after_moof)
      offsets.push_back(at + header_bytes);
    after_moof = moof;
    at += static_cast<int64_t>(size);
  }
  fclose(f);
  return offsets;
}

}  // namespace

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

RecordingLayout ReadRecordingLayout(const std::string& path) {
  RecordingLayout layout;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
    return layout;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVPacket* packet = av_packet_alloc();
  while (index >= 0 && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index) {
      RecordedPacket p;
      p.pts_ms = av_rescale_q(packet->pts, format->streams[index]->time_base, {1, 1000});
      p.pos = packet->pos;
      p.idr = HoldsIdrSlice(packet->data, packet->size);
      layout.packets.push_back(p);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  layout.fragments = FragmentDataOffsets(path);
  layout.ok = !layout.packets.empty();
  return layout;
}

std::string SeekProblems(const RecordingLayout& layout, int64_t interval_ms) {
  if (layout.packets.empty() || !layout.packets.front().idr)
    return "the first frame is not a key frame";
  int64_t key_ms = layout.packets.front().pts_ms;
  size_t keys = 1;
  for (size_t i = 1; i < layout.packets.size(); ++i) {
    const RecordedPacket& p = layout.packets[i];
    const std::string at = "frame " + std::to_string(i) + " at " + std::to_string(p.pts_ms) +
                           " ms, key frame at " + std::to_string(key_ms) + " ms: ";
    // The track's 90 kHz ticks rounded to milliseconds: one of leeway either way.
    if (p.idr && p.pts_ms - key_ms < interval_ms - 1)
      return at + "key frames closer than the interval";
    if (!p.idr && p.pts_ms - key_ms > interval_ms)
      return at + "no key frame within the interval";
    if (p.idr) {
      key_ms = p.pts_ms;
      ++keys;
    }
  }
  if (layout.fragments.size() != keys)
    return std::to_string(layout.fragments.size()) + " fragments for " + std::to_string(keys) +
           " key frames";
  for (size_t i = 0; i < layout.fragments.size(); ++i) {
    const RecordedPacket* first = FirstPacketOfFragment(layout, i);
    if (first == nullptr || !first->idr)
      return "fragment " + std::to_string(i) + " does not start with a key frame";
  }
  return "";
}

const RecordedPacket* FirstPacketOfFragment(const RecordingLayout& layout, size_t i) {
  const int64_t begin = layout.fragments[i];
  const int64_t end = i + 1 < layout.fragments.size() ? layout.fragments[i + 1] : INT64_MAX;
  const RecordedPacket* first = nullptr;
  for (const RecordedPacket& p : layout.packets) {
    if (p.pos >= begin && p.pos < end && (first == nullptr || p.pos < first->pos))
      first = &p;
  }
  return first;
}

}  // namespace kse::testing
