// The two entry points of the library: the one manager of the process.
#include <mutex>

#include "capture_manager.h"

namespace {

std::mutex g_manager_mutex;
kse::capture::CaptureManager* g_manager = nullptr;  // guarded by g_manager_mutex

}  // namespace

extern "C" IScreenCaptureMgr* CreateScreenCaptureMgr() {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  if (!g_manager) g_manager = kse::capture::NewPlatformCaptureManager();
  return g_manager;
}

extern "C" void DestroyScreenCaptureMgr() {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  delete g_manager;  // the manager of this desktop, through its virtual destructor
  g_manager = nullptr;
}
