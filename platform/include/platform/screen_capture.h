// Seam to the legacy capture library.
#pragma once

#include "KeloScreenCapture.h"

namespace kse::platform {

// Both entries must be set, since the wrappers below call them unchecked. Destruction takes no
// pointer, so the caller cannot say which manager is meant.
struct ScreenCaptureEntryPoints {
  IScreenCaptureMgr* (*CreateScreenCaptureMgr)();
  void (*DestroyScreenCaptureMgr)();
};

const ScreenCaptureEntryPoints& ScreenCapture();
void SetScreenCaptureForTesting(const ScreenCaptureEntryPoints* pTable);

inline IScreenCaptureMgr* CreateScreenCaptureMgr() {
  return ScreenCapture().CreateScreenCaptureMgr();
}
inline void DestroyScreenCaptureMgr() { ScreenCapture().DestroyScreenCaptureMgr(); }

}  // namespace kse::platform
