// The shared library as a host loads it: exactly four entry points, found by name, and the
// singleton rules behind them.
#include <dlfcn.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KeloScreenEncode/KeloScreenEncode.h"

namespace {

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(KSE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    create_encoder_ = reinterpret_cast<IScreenShareEncode* (*)()>(dlsym(handle_, "CreateScreenShareEncode"));
    destroy_encoder_ = reinterpret_cast<void (*)()>(dlsym(handle_, "DestroyScreenShareEncode"));
    create_decoder_ = reinterpret_cast<IScreenBrowseDecode* (*)()>(dlsym(handle_, "CreateScreenBrowseDecode"));
    destroy_decoder_ = reinterpret_cast<void (*)()>(dlsym(handle_, "DestroyScreenBrowseDecode"));
    ASSERT_TRUE(create_encoder_ && destroy_encoder_ && create_decoder_ && destroy_decoder_);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      destroy_encoder_();
      destroy_decoder_();
      dlclose(handle_);
    }
  }

  void* handle_ = nullptr;
  IScreenShareEncode* (*create_encoder_)() = nullptr;
  void (*destroy_encoder_)() = nullptr;
  IScreenBrowseDecode* (*create_decoder_)() = nullptr;
  void (*destroy_decoder_)() = nullptr;
};

TEST(ExportTable, ListsExactlyTheFourEntryPoints) {
  FILE* nm = popen("nm -D --defined-only " KSE_LIBRARY_PATH, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof(line), nm) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    const size_t space = s.rfind(' ');
    names.insert(s.substr(space + 1));
  }
  ASSERT_EQ(pclose(nm), 0);
  const std::set<std::string> expected = {"CreateScreenShareEncode", "DestroyScreenShareEncode",
                                          "CreateScreenBrowseDecode", "DestroyScreenBrowseDecode"};
  EXPECT_EQ(names, expected);
}

TEST_F(LoadedLibrary, CreateReturnsTheSameObjectUntilDestroyed) {
  IScreenShareEncode* encoder = create_encoder_();
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(create_encoder_(), encoder);

  IScreenBrowseDecode* decoder = create_decoder_();
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(create_decoder_(), decoder);

  // Destroying one object leaves the other untouched and usable.
  destroy_encoder_();
  EXPECT_EQ(create_decoder_(), decoder);
  decoder->SetShowMode(SHOW_MODE_ACTUAL);
  destroy_decoder_();

  // A second destroy in a row, and a destroy with no object, do nothing.
  destroy_decoder_();
  destroy_encoder_();
}

TEST_F(LoadedLibrary, ObjectAfterDestroyStartsInItsInitialState) {
  IScreenShareEncode* encoder = create_encoder_();
  ASSERT_NE(encoder, nullptr);
  encoder->AddShareProcess(12345, nullptr);
  EXPECT_EQ(encoder->IsPointShared(nullptr), 0);
  destroy_encoder_();

  encoder = create_encoder_();
  ASSERT_NE(encoder, nullptr);
  // A fresh object shares nothing and is idle: ending it does nothing, pausing does nothing.
  POINT pt = {0, 0};
  EXPECT_EQ(encoder->IsPointShared(&pt), 0);
  encoder->EnableEncode(true);
  encoder->EndEncode();
}

}  // namespace
