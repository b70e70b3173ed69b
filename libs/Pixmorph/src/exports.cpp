// The library's two entry points; the version script keeps every other symbol local.
#include <new>

#include "Pixmorph.h"
#include "image_converter.h"
#include "yuv_converter.h"

ISuperImageConvert* CreateImageConverter() {
  return new (std::nothrow) kse::pixmorph::ImageConverter();
}

ISuperYUVConvert* CreateYUVConverter() {
  return new (std::nothrow) kse::pixmorph::YuvConverter();
}
