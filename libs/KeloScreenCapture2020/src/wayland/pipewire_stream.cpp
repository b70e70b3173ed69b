#include "wayland/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <mutex>

namespace kse::capture2020::wayland {
namespace {

constexpr int kMaxSide = 16384;
// One buffer is always held by the consumer: the producer keeps at least two to fill.
constexpr int kBuffersWanted = 4;
constexpr int kBuffersAtLeast = 3;

void InitPipeWireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

bool OrderOf(spa_video_format format, PixelOrder* order) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      *order = PixelOrder::kBGRX;
      return true;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      *order = PixelOrder::kRGBX;
      return true;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
      *order = PixelOrder::kXRGB;
      return true;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
      *order = PixelOrder::kXBGR;
      return true;
    default:
      return false;
  }
}

}  // namespace

struct PipeWireStream::Impl {
  FrameSink* sink;
  pw_loop* loop = nullptr;
  bool entered = false;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook core_listener{};
  pw_stream* stream = nullptr;
  spa_hook stream_listener{};
  bool failed = false;
  bool connected = false;  // reached paused or streaming once
  int width = 0;
  int height = 0;
  bool have_format = false;
  pw_buffer* held = nullptr;  // the sink's picture; back to the producer once replaced

  explicit Impl(FrameSink* s) : sink(s) {}

  static const pw_core_events& CoreEvents() {
    static const pw_core_events events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &OnCoreError;
      return e;
    }();
    return events;
  }

  static const pw_stream_events& StreamEvents() {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &OnStateChanged;
      e.param_changed = &OnParamChanged;
      e.remove_buffer = &OnRemoveBuffer;
      e.process = &OnProcess;
      return e;
    }();
    return events;
  }

  static void OnCoreError(void* data, uint32_t id, int, int, const char*) {
    // An error of the core itself (the remote went away) ends the stream; errors of other
    // objects show in the stream's state.
    if (id == PW_ID_CORE)
      static_cast<Impl*>(data)->failed = true;
  }

  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR)
      self->failed = true;
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
      self->connected = true;
    // The producer's node went away (the portal ended the cast).
    if (state == PW_STREAM_STATE_UNCONNECTED && self->connected)
      self->failed = true;
  }

  // The sink lets go of the held picture, and its buffer goes back.
  void ReleaseHeld() {
    if (held == nullptr)
      return;
    sink->OnStreamEnd();
    pw_stream_queue_buffer(stream, held);
    held = nullptr;
  }

  static void OnRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Impl*>(data);
    if (buffer == self->held) {
      self->sink->OnStreamEnd();
      self->held = nullptr;  // PipeWire takes the buffer away itself
    }
  }

  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (param == nullptr || id != SPA_PARAM_Format)
      return;
    self->ReleaseHeld();  // the buffers of the old format are about to go
    uint32_t media_type = 0, media_subtype = 0;
    spa_video_info_raw info{};
    PixelOrder order;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info) < 0 || !OrderOf(info.format, &order) ||
        info.size.width < 2 || info.size.height < 2 || info.size.width > kMaxSide ||
        info.size.height > kMaxSide) {
      self->have_format = false;
      return;
    }
    self->width = static_cast<int>(info.size.width);
    self->height = static_cast<int>(info.size.height);
    self->have_format = true;
    self->sink->OnStreamFormat(self->width, self->height, order);

    // Shared memory only (a buffer on the GPU cannot be read here), enough buffers for one
    // to stay held, and the header for its flags.
    uint8_t bytes[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kBuffersWanted, kBuffersAtLeast, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(self->stream, params, 2);
  }

  static void OnProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    // Only the newest picture matters: the older ones go straight back to the producer.
    // Each buffer holds a whole picture, so nothing of an older one is needed.
    pw_buffer* newest = nullptr;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream)) {
      if (newest != nullptr)
        pw_stream_queue_buffer(self->stream, newest);
      newest = buffer;
    }
    if (newest == nullptr)
      return;
    if (!self->Deliver(newest->buffer)) {
      pw_stream_queue_buffer(self->stream, newest);  // the held picture stays
      return;
    }
    // The sink reads the newest picture from here on: the one it held goes back.
    if (self->held != nullptr)
      pw_stream_queue_buffer(self->stream, self->held);
    self->held = newest;
  }

  // Hands the buffer's picture to the sink; false when it holds none that can be read.
  bool Deliver(spa_buffer* buffer) {
    if (!have_format || buffer->n_datas < 1)
      return false;
    const spa_data& d = buffer->datas[0];
    // A buffer without pixels (the producer only moved its cursor) or marked broken.
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
      return false;
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
      return false;
    const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
    const uint64_t offset = d.chunk->offset;
    // The picture must lie within the mapped memory: nothing outside it is read.
    const uint64_t needed = offset + static_cast<uint64_t>(stride) * (height - 1) + width * 4u;
    if (stride < width * 4 || needed > d.maxsize)
      return false;
    sink->OnStreamFrame(static_cast<const uint8_t*>(d.data) + offset, stride);
    return true;
  }
};

PipeWireStream::PipeWireStream(FrameSink* sink) : impl_(std::make_unique<Impl>(sink)) {}

PipeWireStream::~PipeWireStream() {
  Impl& s = *impl_;
  if (s.stream) {
    s.ReleaseHeld();
    spa_hook_remove(&s.stream_listener);
    pw_stream_destroy(s.stream);
  }
  if (s.core) {
    spa_hook_remove(&s.core_listener);
    pw_core_disconnect(s.core);
  }
  if (s.context)
    pw_context_destroy(s.context);
  if (s.loop) {
    if (s.entered)
      pw_loop_leave(s.loop);
    pw_loop_destroy(s.loop);
  }
}

bool PipeWireStream::Connect(int remote_fd, uint32_t node_id) {
  InitPipeWireOnce();
  Impl& s = *impl_;
  s.loop = pw_loop_new(nullptr);
  if (!s.loop) {
    close(remote_fd);
    return false;
  }
  s.context = pw_context_new(s.loop, nullptr, 0);
  if (!s.context) {
    close(remote_fd);
    return false;
  }
  s.core = pw_context_connect_fd(s.context, remote_fd, nullptr, 0);  // owns the fd from here
  if (!s.core)
    return false;
  pw_core_add_listener(s.core, &s.core_listener, &Impl::CoreEvents(), &s);
  s.stream = pw_stream_new(s.core, "KeloScreenCapture2020",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s.stream)
    return false;
  pw_stream_add_listener(s.stream, &s.stream_listener, &Impl::StreamEvents(), &s);

  uint8_t bytes[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  spa_rectangle size_default = SPA_RECTANGLE(1920, 1080);
  spa_rectangle size_min = SPA_RECTANGLE(1, 1);
  spa_rectangle size_max = SPA_RECTANGLE(kMaxSide, kMaxSide);
  spa_fraction rate_default = SPA_FRACTION(60, 1);
  spa_fraction rate_min = SPA_FRACTION(0, 1);
  spa_fraction rate_max = SPA_FRACTION(1000, 1);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                             SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node_id, flags, params, 1) < 0)
    return false;
  pw_loop_enter(s.loop);
  s.entered = true;
  return true;
}

int PipeWireStream::fd() const {
  return impl_->loop ? pw_loop_get_fd(impl_->loop) : -1;
}

bool PipeWireStream::Iterate() {
  Impl& s = *impl_;
  if (!s.entered || s.failed)
    return false;
  while (pw_loop_iterate(s.loop, 0) > 0) {
  }
  return !s.failed;
}

}  // namespace kse::capture2020::wayland
