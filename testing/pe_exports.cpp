/*
 * Walks the PE headers of a module that the loader has already mapped, so each address stored in
 * them is an offset from the module handle and needs no conversion to a file position.
 */
#include "testing/pe_exports.h"

namespace kse::testing {

ExportTable ReadExportTable(HMODULE module) {
  ExportTable table;
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE)
    return table;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0)
    return table;
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    table.names.push_back(reinterpret_cast<const char*>(base + names[i]));
  }
  for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) {
    if (functions[i] == 0)
      continue;  // a gap in the ordinals
    // The table's index counts from the ordinal base: with Base 5, the entry at index 2 has
    // ordinal 7. Exports without a name are found here too.
    table.ordinals[static_cast<WORD>(exports->Base + i)] = base + functions[i];
  }
  return table;
}

}  // namespace kse::testing
