#include "viewer/png_writer.h"

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

namespace kelo_host {

namespace {

// Writes the picture into f as a PNG and closes f, also when it fails. libpng reports its
// errors by a long jump back into this function, so it holds nothing that needs unwinding
// (no C++ object whose state a jump could leave behind). Null when written, else why not
// ("" when libpng gave up).
const char* WriteRows(FILE* f, int width, int height, const uint8_t* rgb) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    fclose(f);
    return "out of memory";
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return "";
  }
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
  return fclose(f) == 0 ? nullptr : strerror(errno);
}

}  // namespace

const char* PngMissing() {
  return nullptr;
}

bool MayWritePng(const std::string& path, ExistingFile existing, std::string* error) {
  return MayCreatePrivateFile(path, existing, "screenshot", error);
}

bool WritePng(const std::string& path,
              ExistingFile existing,
              int width,
              int height,
              const uint8_t* rgb,
              std::string* error) {
  if (width <= 0 || height <= 0 || rgb == nullptr) {
    *error = "no picture for the screenshot " + path;
    return false;
  }
  FileDescriptor fd = CreatePrivateFile(path, existing, "screenshot", error);
  if (!fd.valid())
    return false;
  FILE* f = fdopen(fd.get(), "wb");
  if (f == nullptr) {
    *error = "cannot write the screenshot " + path + ": " + strerror(errno);
    return false;
  }
  fd.release();  // the stream closes it
  const char* why = WriteRows(f, width, height, rgb);
  if (why != nullptr) {
    *error = "cannot write the screenshot " + path + (*why != '\0' ? std::string(": ") + why : "");
    return false;
  }
  return true;
}

}  // namespace kelo_host
