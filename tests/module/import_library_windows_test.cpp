// A C++ host as a Windows host links the library: the public headers only, and the import
// library KeloScreenEncode.lib, which imports the four entry points by ordinal (the DLL has
// no names to import by; the program would not load otherwise).
#include <gtest/gtest.h>
#include <windows.h>

#include "KeloScreenEncode/KeloScreenEncode.h"

namespace {

using CreateEncodeFn = IScreenShareEncode* (*)();
using CreateDecodeFn = IScreenBrowseDecode* (*)();

TEST(ImportLibrary, TheEntryPointsAreTheOrdinalsOfTheDll) {
  HMODULE dll = GetModuleHandleA("KeloScreenEncode.dll");
  ASSERT_NE(dll, nullptr) << "loaded with the program through its import library";
  auto by_ordinal_encode = reinterpret_cast<CreateEncodeFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(1))));
  auto by_ordinal_decode = reinterpret_cast<CreateDecodeFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(3))));
  ASSERT_TRUE(by_ordinal_encode && by_ordinal_decode);

  IScreenShareEncode* encoder = CreateScreenShareEncode();
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(by_ordinal_encode(), encoder);
  IScreenBrowseDecode* decoder = CreateScreenBrowseDecode();
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(by_ordinal_decode(), decoder);

  // The operations through the public interfaces, as a host compiled against them calls them.
  POINT point = {0, 0};
  EXPECT_EQ(encoder->IsPointShared(&point), 0);
  EXPECT_EQ(decoder->BeginBrowseDecode(nullptr), 0);
  DestroyScreenShareEncode();
  DestroyScreenBrowseDecode();
  EXPECT_NE(CreateScreenShareEncode(), nullptr);
  DestroyScreenShareEncode();
}

}  // namespace
