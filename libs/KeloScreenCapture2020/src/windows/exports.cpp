// The library's two entry points on Windows: one capture object for every desktop.
#include "KeloScreenCapture2020.h"
#include "screen_capture2020.h"

IScreenCapture2020* CreateScreenCapture2020() {
  try {
    return new kse::capture2020::ScreenCapture2020();
  } catch (...) {
    return nullptr;
  }
}

void DestroyScreenCapture2020(IScreenCapture2020* pCapture) {
  // Every object handed out is a ScreenCapture2020; null is accepted.
  delete static_cast<kse::capture2020::ScreenCapture2020*>(pCapture);
}
