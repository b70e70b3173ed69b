#include "gdi_screen.h"

#include <cstring>

namespace kse::capture2020 {

bool DibPicture::Create(int width, int height) {
  // Top row first, as a ScreenPicture is stored.
  if (!surface_.Create(width, height, 32, gdi::DibSurface::kTopDown))
    return false;
  FillBlack(picture(), Rect{0, 0, width, height});
  return true;
}

bool DibPicture::ReadDesktop() {
  const bool read = gdi::CopyDesktop(surface_.dc(), surface_.width(), surface_.height());
  GdiFlush();
  return read;
}

void DibPicture::DrawCursor(POINT origin) {
  cursor_.Draw(surface_.dc(), origin);
  GdiFlush();
}

bool DibPicture::SameAs(const DibPicture& other) const {
  const gdi::DibSurface& a = surface_;
  const gdi::DibSurface& b = other.surface_;
  if (a.width() != b.width() || a.height() != b.height() || !a.bits() || !b.bits())
    return false;
  return std::memcmp(a.bits(), b.bits(), static_cast<size_t>(a.width()) * a.height() * 4) == 0;
}

}  // namespace kse::capture2020
