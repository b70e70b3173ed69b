/*
 * Writes an RGB picture to a file through libpng, row by row. WritePng owns the FILE and libpng's
 * structs, and each way out after they exist releases them.
 */
#include "png_writer.h"

#include <png.h>
#include <setjmp.h>
#include <stdio.h>

namespace kelo_host {

const char* PngMissing() {
  return nullptr;
}

bool WritePng(const std::string& path, int width, int height, const uint8_t* rgb) {
  if (width <= 0 || height <= 0 || rgb == nullptr)
    return false;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr)
    return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // info stays null when png could not be made, so the one test below covers both failures.
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    fclose(f);
    return false;
  }
  // libpng reports its errors by a long jump back here; nothing below needs unwinding.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return false;
  }
  // From here on a libpng error resumes at the setjmp above, which frees the structs and closes
  // the file.
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb + static_cast<size_t>(y) * width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return fclose(f) == 0;
}

}  // namespace kelo_host
