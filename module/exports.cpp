// The library's four entry points and the two process-wide objects behind them.
#include <new>

#include "KeloScreenEncode/KeloScreenEncode.h"
#include "decoder/ScreenBrowseDecode.h"
#include "encoder/ScreenShareEncode.h"

namespace {

// Read and written only by their own pair of exports; the host serialises these calls.
CScreenShareEncode* g_pScreenShareEncode = nullptr;
CScreenBrowseDecode* g_pScreenBrowseDecode = nullptr;

// Builds an object; null when memory or a constructor fails, so a later call tries again.
template <typename T>
T* CreateOrNull() {
  try {
    return new (std::nothrow) T();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" IScreenShareEncode* CreateScreenShareEncode() {
  if (g_pScreenShareEncode == nullptr) g_pScreenShareEncode = CreateOrNull<CScreenShareEncode>();
  return g_pScreenShareEncode;
}

extern "C" void DestroyScreenShareEncode() {
  if (g_pScreenShareEncode == nullptr) return;
  // The destructor runs while the pointer still holds the object.
  delete g_pScreenShareEncode;
  g_pScreenShareEncode = nullptr;
}

extern "C" IScreenBrowseDecode* CreateScreenBrowseDecode() {
  if (g_pScreenBrowseDecode == nullptr) g_pScreenBrowseDecode = CreateOrNull<CScreenBrowseDecode>();
  return g_pScreenBrowseDecode;
}

extern "C" void DestroyScreenBrowseDecode() {
  if (g_pScreenBrowseDecode == nullptr) return;
  delete g_pScreenBrowseDecode;
  g_pScreenBrowseDecode = nullptr;
}
