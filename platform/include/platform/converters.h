// Seam to the image-conversion library.
#pragma once

#include "Pixmorph.h"
#include "common/released_ptr.h"

namespace kse::platform {

struct ConverterEntryPoints {
  ISuperImageConvert* (*CreateImageConverter)();
  ISuperYUVConvert* (*CreateYUVConverter)();
};

const ConverterEntryPoints& Converters();
void SetConvertersForTesting(const ConverterEntryPoints* pTable);

// A converter is owned by whoever created it; its Release destroys it.
using ImageConverterPtr = ReleasedPtr<ISuperImageConvert>;
using YUVConverterPtr = ReleasedPtr<ISuperYUVConvert>;

// Null when the library could not make one.
inline ImageConverterPtr CreateImageConverter() {
  return ImageConverterPtr(Converters().CreateImageConverter());
}
inline YUVConverterPtr CreateYUVConverter() {
  return YUVConverterPtr(Converters().CreateYUVConverter());
}

}  // namespace kse::platform
