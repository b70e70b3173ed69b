// Seam to the image-conversion library.
#pragma once

#include "Pixmorph.h"

namespace kse::platform {

struct ConverterEntryPoints {
  ISuperImageConvert* (*CreateImageConverter)();
  ISuperYUVConvert* (*CreateYUVConverter)();
};

const ConverterEntryPoints& Converters();
void SetConvertersForTesting(const ConverterEntryPoints* pTable);

// The table matters only at creation: the object is later freed through its own virtual Release,
// so a rebind does not affect converters already made.
inline ISuperImageConvert* CreateImageConverter() { return Converters().CreateImageConverter(); }
inline ISuperYUVConvert* CreateYUVConverter() { return Converters().CreateYUVConverter(); }

}  // namespace kse::platform
