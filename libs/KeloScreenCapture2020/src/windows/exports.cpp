// The library's two entry points on Windows: one capture object for every desktop.
#include "KeloScreenCapture2020.h"
#include "windows_capture.h"

IScreenCapture2020* CreateScreenCapture2020() {
  try {
    return new kse::capture2020::WindowsCapture();
  } catch (...) {
    return nullptr;
  }
}

void DestroyScreenCapture2020(IScreenCapture2020* pCapture) {
  // Every object handed out is a WindowsCapture; null is accepted.
  delete static_cast<kse::capture2020::WindowsCapture*>(pCapture);
}
