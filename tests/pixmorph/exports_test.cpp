// The shared library exports its two factories and nothing else.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

#ifdef _WIN32
#include "testing/pe_exports.h"

// Loads or inspects the built library and demands exactly the two factory names, so both a missing
// and an extra export fail. Windows reads the DLL's export table; elsewhere the dynamic symbols
// come from the output of nm.
TEST(PixmorphExportsTest, OnlyTheTwoFactoriesAreExported) {
  HMODULE library = LoadLibraryA("Pixmorph.dll");
  ASSERT_NE(library, nullptr);
  const kse::testing::ExportTable table = kse::testing::ReadExportTable(library);
  EXPECT_EQ(std::set<std::string>(table.names.begin(), table.names.end()),
            (std::set<std::string>{"CreateImageConverter", "CreateYUVConverter"}));
  // A DLL can export by ordinal with no name, which the name set alone would not show.
  EXPECT_EQ(table.ordinals.size(), 2u);
  FreeLibrary(library);
}
#else
#ifndef PIXMORPH_LIBRARY_PATH
#error "PIXMORPH_LIBRARY_PATH names libPixmorph.so"
#endif

TEST(PixmorphExportsTest, OnlyTheTwoFactoriesAreExported) {
  const std::string command =
      std::string("nm -D --defined-only --extern-only '") + PIXMORPH_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[4096];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    char kind = 0;
    char name[4000] = {0};
    unsigned long long address = 0;
    if (sscanf(line, "%llx %c %3999s", &address, &kind, name) == 3)
      names.insert(name);
  }
  // A failing nm is reported here as such, not as a wrong set of names.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(names, (std::set<std::string>{"CreateImageConverter", "CreateYUVConverter"}));
}
#endif
