// Default bindings of the platform seams: the real libraries.
#include <atomic>

#include "platform/codec.h"
#include "platform/converters.h"
#include "platform/screen_capture.h"
#include "platform/screen_capture2020.h"

namespace kse::platform {
namespace {

// The leading :: picks the library's function; inside this namespace the plain name is the wrapper
// in codec.h, which would call itself through this table without end. The order must follow the
// struct's fields: swapping the two destroy functions, whose types are equal, would still compile.
const CodecEntryPoints kRealCodec = {::CodecCreateEncoder,  ::CodecEncodeFrame,
                                     ::CodecDestroyEncoder, ::CodecCreateDecoder,
                                     ::CodecDecodeFrame,    ::CodecDestroyDecoder,
                                     ::CodecPrepareNextFrame};
const ConverterEntryPoints kRealConverters = {::CreateImageConverter, ::CreateYUVConverter};
const ScreenCaptureEntryPoints kRealScreenCapture = {::CreateScreenCaptureMgr,
                                                     ::DestroyScreenCaptureMgr};
const ScreenCapture2020EntryPoints kRealScreenCapture2020 = {::CreateScreenCapture2020,
                                                             ::DestroyScreenCapture2020};

// Bound tables; read on every call, so a test may rebind between cases.
std::atomic<const CodecEntryPoints*> g_codec{&kRealCodec};
// Constant-initialised, so the real library is bound before any dynamic initialiser runs.
std::atomic<const ConverterEntryPoints*> g_converters{&kRealConverters};
std::atomic<const ScreenCaptureEntryPoints*> g_capture{&kRealScreenCapture};
std::atomic<const ScreenCapture2020EntryPoints*> g_capture2020{&kRealScreenCapture2020};

}  // namespace

// The acquire load pairs with the setter's store, so a thread that sees a new table also sees the
// fields written before it was bound.
const CodecEntryPoints& Codec() { return *g_codec.load(std::memory_order_acquire); }
void SetCodecForTesting(const CodecEntryPoints* t) { g_codec.store(t ? t : &kRealCodec); }

const ConverterEntryPoints& Converters() { return *g_converters.load(std::memory_order_acquire); }
// Stores the pointer, not a copy, so the table must outlive its binding; null binds the real
// library again.
void SetConvertersForTesting(const ConverterEntryPoints* t) {
  g_converters.store(t ? t : &kRealConverters);
}

const ScreenCaptureEntryPoints& ScreenCapture() { return *g_capture.load(std::memory_order_acquire); }
void SetScreenCaptureForTesting(const ScreenCaptureEntryPoints* t) {
  g_capture.store(t ? t : &kRealScreenCapture);
}

// The reference stays on the table it was taken from; a later rebind shows only in the next call.
const ScreenCapture2020EntryPoints& ScreenCapture2020() {
  return *g_capture2020.load(std::memory_order_acquire);
}
void SetScreenCapture2020ForTesting(const ScreenCapture2020EntryPoints* t) {
  g_capture2020.store(t ? t : &kRealScreenCapture2020);
}

}  // namespace kse::platform
