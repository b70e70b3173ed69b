// The export table of a loaded DLL, read from its own headers (Windows only): what a host
// that looks functions up by name or by ordinal can find.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace kse::testing {

struct ExportTable {
  std::vector<std::string> names;        // every exported name, in the table's order
  std::map<WORD, const void*> ordinals;  // every ordinal and the address it leads to
};

// The export table of the module; empty when it has none.
ExportTable ReadExportTable(HMODULE module);

}  // namespace kse::testing
