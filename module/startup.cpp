// Load-time start-up of the shared library: makes logging ready and nothing else.
#include "common/log.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() { kse::ConfigureLogging(); }

}  // namespace
