// The settings folder and the keys of client.ini, read through the real Win32 layer from
// files in a temporary folder: a fake executable path holds Client.ini beside it, and the
// application-data folder is a folder of the test.
#include "common/settings.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "win32/kernel.h"
#include "win32/testing_kernel.h"

namespace kse {
namespace {

// Saves an environment variable and puts it back at the end of the test.
class SavedVariable {
 public:
  // The value is copied because a later setenv may invalidate the pointer getenv returned. The
  // name is kept as a pointer and must outlive the object, as the literals used here do.
  explicit SavedVariable(const char* name) : name_(name) {
    const char* value = getenv(name);
    // Unset and empty are kept apart, since the destructor has to restore exactly the one it
    // found.
    was_set_ = value != nullptr;
    if (was_set_) value_ = value;
  }
  ~SavedVariable() {
    if (was_set_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool was_set_ = false;
  std::string value_;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own empty folders.
// Nothing is written by SetUp: a test without files sees the defaults.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/kse_settings_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    bin_ = root_ + "/bin";
    app_data_ = root_ + "/appdata";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(app_data_);
    // The file host is never created; its path only serves to place Client.ini in the bin folder.
    Win32Test_SetModulePath((bin_ + "/host").c_str());
    setenv("APPDATA", app_data_.c_str(), 1);
  }

  void TearDown() override {
    Win32Test_Reset();
    // The error_code overload reports a failed removal instead of throwing, so cleanup does not
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Creates the parent folders first, so a test can write into a settings folder that SetUp did
  // not make. An existing file is replaced whole. A failed ASSERT leaves only this function, and
  // the calling test goes on.
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
    fclose(file);
  }

  // Client.ini with a capital C, beside the executable, names the settings folder; client.ini in
  // that folder holds the VideoRecord keys. The two spellings are different files on a
  // case-sensitive file system.
  void WriteExecutableIni(const std::string& text) { Write(bin_ + "/Client.ini", text); }

  // These members are constructed before SetUp changes APPDATA and destroyed after TearDown, so
  // they capture and restore the values from outside the test.
  SavedVariable saved_app_data_{"APPDATA"};
  SavedVariable saved_xdg_{"XDG_CONFIG_HOME"};
  SavedVariable saved_home_{"HOME"};
  std::string root_;
  std::string bin_;
  std::string app_data_;
};

TEST_F(SettingsTest, WithoutClientIniTheFolderIsMavuActiveDataUnderAppData) {
  // The folder does not exist yet: resolving gives a path, ending in a slash, without needing it
  // on disk.
  EXPECT_EQ(ResolveSettingsFolder(), app_data_ + "/MavuActiveData/");
  Write(app_data_ + "/MavuActiveData/client.ini", "[VideoRecord]\nscreenCapRate=12\n");
  EXPECT_EQ(ReadVideoRecordInt(kKeyScreenCapRate, kDefaultScreenCapRate), 12);
}

// An empty value and a missing key give different folders, MavuACtiveData and MavuActiveData,
// which differ only in the case of one letter. Names over 59 characters are cut, not refused.
TEST_F(SettingsTest, ClientIniBesideTheExecutableNamesTheFolder) {
  const std::string seventy(70, 'L');
  struct Case {
    const char* what;
    std::string client_ini;
    std::string folder;
  };
  const Case cases[] = {
      {"empty value selects the other spelling", "[appinfo]\nAPPDataPath=\n", "MavuACtiveData"},
      {"a named folder", "[appinfo]\nAPPDataPath=Team Data\n", "Team Data"},
      {"70 characters are cut to 59", "[appinfo]\nAPPDataPath=" + seventy + "\n",
       std::string(59, 'L')},
      {"59 characters stay", "[appinfo]\nAPPDataPath=" + std::string(59, 'M') + "\n",
       std::string(59, 'M')},
      {"no key: the default", "[appinfo]\nother=1\n", "MavuActiveData"},
      {"key in another section: the default", "[info]\nAPPDataPath=X\n", "MavuActiveData"},
      {"names without case, CRLF", "[APPINFO]\r\nappdatapath = Mixed\r\n", "Mixed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass overwrites the previous Client.ini, so no key survives from the case before.
    WriteExecutableIni(c.client_ini);
    EXPECT_EQ(ResolveSettingsFolder(), app_data_ + "/" + c.folder + "/");
  }
}

// Checks the key spelling and the default together, since a misspelt key would also return its
// fallback and go unnoticed.
TEST_F(SettingsTest, EveryKeyHasItsDefaultWithoutClientIni) {
  struct Case {
    const char* key;
    int fallback;
    const char* name;
    int expected;
  };
  const Case cases[] = {
      {kKeyScreenParam, kDefaultScreenParam, "screenParam", 0},
      {kKeyScreenCapBits, kDefaultScreenCapBits, "screenCapBits", 384000},
      {kKeyScreenCapRate, kDefaultScreenCapRate, "screenCapRate", 5},
      {kKeyScreenCapHDEncMode, kDefaultScreenCapHDEncMode, "screenCapHDEncMode", 0},
      {kKeyScreenCapHD, kDefaultScreenCapHD, "screenCapHD", 1},
      {kKeyUseDxgiOrDriver, kDefaultUseDxgiOrDriver, "useDxgiOrDriver", 1},
  };
  // A client.ini with only another section behaves like a missing one.
  Write(app_data_ + "/MavuActiveData/client.ini", "[Other]\nscreenCapRate=30\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.key, c.name);
    EXPECT_EQ(ReadVideoRecordInt(c.key, c.fallback), c.expected);
  }
  EXPECT_STREQ(kSectionVideoRecord, "VideoRecord");
}

// Each value in the file differs from the key's default, so a read that fell back would show: the
// rate is -2 against 5, screenCapHD 0 against 1.
TEST_F(SettingsTest, EveryKeyIsReadFromClientIni) {
  Write(app_data_ + "/MavuActiveData/client.ini",
        "[VideoRecord]\n"
        "screenParam=1\n"
        "screenCapBits=512000bits\n"
        "screenCapRate=-2\n"
        "screenCapHDEncMode=3\n"
        "screenCapHD=0\n"
        "useDxgiOrDriver=zero\n");
  struct Case {
    const char* key;
    int fallback;
    int expected;
  };
  const Case cases[] = {
      {kKeyScreenParam, kDefaultScreenParam, 1},
      {kKeyScreenCapBits, kDefaultScreenCapBits, 512000},  // leading digits
      {kKeyScreenCapRate, kDefaultScreenCapRate, -2},      // not clamped
      {kKeyScreenCapHDEncMode, kDefaultScreenCapHDEncMode, 3},
      {kKeyScreenCapHD, kDefaultScreenCapHD, 0},
      {kKeyUseDxgiOrDriver, kDefaultUseDxgiOrDriver, 0},  // text without digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ReadVideoRecordInt(c.key, c.fallback), c.expected);
  }
}

// Nothing may be remembered between reads, neither the values nor the folder.
TEST_F(SettingsTest, ChangedFilesCountAtTheNextRead) {
  const std::string first = app_data_ + "/MavuActiveData/client.ini";
  Write(first, "[VideoRecord]\nscreenCapRate=10\n");
  EXPECT_EQ(ReadVideoRecordInt(kKeyScreenCapRate, kDefaultScreenCapRate), 10);
  Write(first, "[VideoRecord]\nscreenCapRate=15\n");
  EXPECT_EQ(ReadVideoRecordInt(kKeyScreenCapRate, kDefaultScreenCapRate), 15);

  // Client.ini is read afresh too: a new folder name moves the settings file.
  Write(app_data_ + "/Moved/client.ini", "[VideoRecord]\nscreenCapRate=20\n");
  WriteExecutableIni("[appinfo]\nAPPDataPath=Moved\n");
  // The old file still says 15, so 20 can only come from the new folder.
  EXPECT_EQ(ReadVideoRecordInt(kKeyScreenCapRate, kDefaultScreenCapRate), 20);

  std::filesystem::remove(app_data_ + "/Moved/client.ini");
  // With the file gone the default 5 returns, not the last value 20 and not the 15 in the former
  // folder.
  EXPECT_EQ(ReadVideoRecordInt(kKeyScreenCapRate, kDefaultScreenCapRate), 5);
}

TEST_F(SettingsTest, WithoutAppDataTheFolderFallsBackToXdgThenHome) {
  const std::string xdg = root_ + "/xdg";
  const std::string home = root_ + "/home";
  struct Case {
    const char* what;
    // A null pointer removes the variable, while an empty string sets it to nothing; the case with
    // an empty APPDATA needs that difference.
    const char* app_data;  // null: unset
    const char* xdg;
    const char* home;
    std::string folder;
  };
  const Case cases[] = {
      {"APPDATA first", app_data_.c_str(), xdg.c_str(), home.c_str(),
       app_data_ + "/MavuActiveData/"},
      {"XDG_CONFIG_HOME next", nullptr, xdg.c_str(), home.c_str(), xdg + "/MavuActiveData/"},
      {"an empty APPDATA counts as unset", "", xdg.c_str(), home.c_str(),
       xdg + "/MavuActiveData/"},
      {"then $HOME/.config", nullptr, nullptr, home.c_str(), home + "/.config/MavuActiveData/"},
      {"nothing: from the root", nullptr, nullptr, nullptr, "/MavuActiveData/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All three variables are set or removed in every pass, so no case inherits one from its
    // predecessor.
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"APPDATA", c.app_data},
                                      {"XDG_CONFIG_HOME", c.xdg},
                                      {"HOME", c.home}}) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    }
    // Only the path is compared, so the case that resolves to the root creates nothing there.
    EXPECT_EQ(ResolveSettingsFolder(), c.folder);
  }

  // The keys follow the folder.
  unsetenv("APPDATA");
  // The last case left HOME unset too, so this folder is the only source for the read below; 0
  // differs from the default 1 and proves the file was found.
  setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  Write(xdg + "/MavuActiveData/client.ini", "[VideoRecord]\nscreenCapHD=0\n");
  EXPECT_EQ(ReadVideoRecordInt(kKeyScreenCapHD, kDefaultScreenCapHD), 0);
}

}  // namespace
}  // namespace kse
