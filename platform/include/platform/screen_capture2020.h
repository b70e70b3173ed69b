// Seam to the newer capture library.
#pragma once

#include "KeloScreenCapture2020.h"

namespace kse::platform {

struct ScreenCapture2020EntryPoints {
  IScreenCapture2020* (*CreateScreenCapture2020)();
  void (*DestroyScreenCapture2020)(IScreenCapture2020* pCapture);
};

const ScreenCapture2020EntryPoints& ScreenCapture2020();
void SetScreenCapture2020ForTesting(const ScreenCapture2020EntryPoints* pTable);

inline IScreenCapture2020* CreateScreenCapture2020() {
  return ScreenCapture2020().CreateScreenCapture2020();
}
// Looks the table up afresh, so a table bound between creation and this call would be handed an
// object that another table made. Rebind only while no capture object is alive.
inline void DestroyScreenCapture2020(IScreenCapture2020* p) {
  ScreenCapture2020().DestroyScreenCapture2020(p);
}

}  // namespace kse::platform
