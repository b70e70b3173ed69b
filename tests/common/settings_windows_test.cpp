// The settings folder and the keys of client.ini on Windows, through the system's profile
// functions. Client.ini lies beside the executable, so each case runs a copy of this program
// from a folder of the test ("--print-settings"), with "APPDATA" naming an application-data
// folder of the test, and reads what the copy printed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <map>
#include <string>

#include "common/settings.h"

namespace kse {
namespace {

// The tests put this on the copy's command line and main compares with the same constant, so both
// ends agree.
constexpr char kPrintSettings[] = "--print-settings";

// The keys of section VideoRecord with their defaults, as the copy prints them.
const struct {
  const char* key;
  int fallback;
} kKeys[] = {{kKeyScreenParam, kDefaultScreenParam},
             {kKeyScreenCapBits, kDefaultScreenCapBits},
             {kKeyScreenCapRate, kDefaultScreenCapRate},
             {kKeyScreenCapHDEncMode, kDefaultScreenCapHDEncMode},
             {kKeyScreenCapHD, kDefaultScreenCapHD},
             {kKeyUseDxgiOrDriver, kDefaultUseDxgiOrDriver}};

// Runs inside the copy, not the test process, so the program's folder is the test's Program
// folder. RunCopy parses these name=value lines.
int PrintSettings() {
  printf("folder=%s\n", ResolveSettingsFolder().c_str());
  for (const auto& k : kKeys)
    printf("%s=%d\n", k.key, ReadVideoRecordInt(k.key, k.fallback));
  return 0;
}

// What the copy printed: "folder" and every key.
using Printed = std::map<std::string, std::string>;

// Each test gets its own folder tree: Program holds the copy and its Client.ini, AppData\Roaming
// is what APPDATA names. A test writes its ini files first and calls RunCopy afterwards.
class SettingsWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    static int counter = 0;
    // The process id separates test programs running at the same time, the counter separates tests
    // within one process.
    root_ = std::string(temp) + "kse_settings_" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(++counter) + "\\";
    bin_ = root_ + "Program\\";
    // Unlike root_ and bin_ this has no trailing backslash, so the tests add the separator
    // themselves.
    app_data_ = root_ + "AppData\\Roaming";
    // CreateDirectoryA makes a single level, so parents must come before their children.
    ASSERT_TRUE(CreateDirectoryA(root_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(bin_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((root_ + "AppData").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(app_data_.c_str(), nullptr));
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
    ASSERT_TRUE(CopyFileA(self, (bin_ + "host.exe").c_str(), FALSE));
    char saved[1024];
    const DWORD n = GetEnvironmentVariableA("APPDATA", saved, sizeof(saved));
    // A result of 0 means unset or empty, and one of at least the buffer size means the value did
    // not fit. In both cases saved holds nothing usable.
    had_app_data_ = n > 0 && n < sizeof(saved);
    if (had_app_data_)
      saved_app_data_ = saved;
    // RunCopy passes no environment block, so the copy inherits this value from the test process.
    SetEnvironmentVariableA("APPDATA", app_data_.c_str());
  }

  void TearDown() override {
    // A null value removes the variable instead of setting it to empty text.
    SetEnvironmentVariableA("APPDATA", had_app_data_ ? saved_app_data_.c_str() : nullptr);
    RemoveTree(root_);
  }

  // Works depth first, because RemoveDirectoryA refuses a folder that still has entries. The
  // folder must end in a backslash, since names are appended to it directly.
  static void RemoveTree(const std::string& folder) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = data.cFileName;
        // Following "." would recurse without end, and ".." would climb out of the test's tree.
        if (name == "." || name == "..")
          continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(folder + name + "\\");
        } else {
          DeleteFileA((folder + name).c_str());
        }
      } while (FindNextFileA(find, &data));
      FindClose(find);
    }
    RemoveDirectoryA(folder.c_str());
  }

  static void Write(const std::string& path, const std::string& text) {
    // This backslash ends the folder part. The search below starts at index 3 to pass over "C:\",
    // so "C:\T\A\client.ini" makes C:\T and then C:\T\A.
    const size_t slash = path.find_last_of('\\');
    // Makes the folders on the way (an existing one is fine).
    for (size_t i = path.find('\\', 3); i != std::string::npos && i <= slash;
         i = path.find('\\', i + 1)) {
      CreateDirectoryA(path.substr(0, i).c_str(), nullptr);
    }
    // Binary mode keeps the given \r\n; text mode would write \r\r\n. An existing file is
    // replaced, so a test can write the same ini repeatedly.
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
    fclose(file);
  }

  void WriteExecutableIni(const std::string& text) { Write(bin_ + "Client.ini", text); }

  // Runs the copy and collects the lines it printed.
  Printed RunCopy() {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0))
      return {};
    // The pipe was created with both ends inheritable; the copy needs just the write end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    // The quotes keep a temporary path with spaces in one piece, so the switch stays the second
    // argument.
    std::string command = "\"" + bin_ + "host.exe\" " + kPrintSettings;
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        bin_.c_str(), &si, &pi);
    // The parent must drop its write end before reading. While any write handle is open, ReadFile
    // waits for more data instead of reporting the end when the copy exits.
    CloseHandle(write_end);
    std::string output;
    if (started) {
      char buffer[4096];
      DWORD got = 0;
      // Draining comes before the wait: a copy blocked on a full pipe would not exit.
      while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        output.append(buffer, got);
      }
      WaitForSingleObject(pi.hProcess, 30000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    CloseHandle(read_end);
    Printed printed;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos)
        end = output.size();
      std::string line = output.substr(start, end - start);
      // The copy's printf goes through a text-mode stdout, which ends lines with \r\n.
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      const size_t eq = line.find('=');
      // Splits at the first '=', so a folder name containing '=' stays whole. Lines without one
      // are dropped.
      if (eq != std::string::npos)
        printed[line.substr(0, eq)] = line.substr(eq + 1);
      start = end + 1;
    }
    return printed;
  }

  std::string root_;
  std::string bin_;
  std::string app_data_;
  bool had_app_data_ = false;
  std::string saved_app_data_;
};

TEST_F(SettingsWindowsTest, WithoutClientIniTheFolderIsMavuActiveDataUnderAppData) {
  Write(app_data_ + "\\MavuActiveData\\client.ini", "[VideoRecord]\r\nscreenCapRate=12\r\n");
  const Printed printed = RunCopy();
  // at() throws when the copy printed no such line, which fails the test.
  EXPECT_EQ(printed.at("folder"), app_data_ + "\\MavuActiveData\\");
  EXPECT_EQ(printed.at("screenCapRate"), "12");
  EXPECT_EQ(printed.at("screenCapBits"), "384000");
}

TEST_F(SettingsWindowsTest, ClientIniBesideTheExecutableNamesTheFolder) {
  const std::string seventy(70, 'L');
  struct Case {
    const char* what;
    std::string client_ini;
    std::string folder;
  };
  const Case cases[] = {
      {"empty value selects the other spelling", "[appinfo]\r\nAPPDataPath=\r\n", "MavuACtiveData"},
      {"a named folder", "[appinfo]\r\nAPPDataPath=Team Data\r\n", "Team Data"},
      {"70 characters are cut to 59", "[appinfo]\r\nAPPDataPath=" + seventy + "\r\n",
       std::string(59, 'L')},
      {"no key: the default", "[appinfo]\r\nother=1\r\n", "MavuActiveData"},
      {"key in another section: the default", "[info]\r\nAPPDataPath=X\r\n", "MavuActiveData"},
      {"names without case", "[APPINFO]\r\nappdatapath=Mixed\r\n", "Mixed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteExecutableIni(c.client_ini);
    // If the copy printed nothing, operator[] yields an empty string and the comparison fails
    // without throwing, so the remaining cases still run.
    EXPECT_EQ(RunCopy()["folder"], app_data_ + "\\" + c.folder + "\\");
  }
}

TEST_F(SettingsWindowsTest, WithoutAppDataThePathStartsAtTheDriveRoot) {
  SetEnvironmentVariableA("APPDATA", nullptr);
  EXPECT_EQ(RunCopy()["folder"], "\\MavuActiveData\\");
}

TEST_F(SettingsWindowsTest, KeysAreWhatTheProfileFunctionsMakeOfTheirText) {
  Write(app_data_ + "\\MavuActiveData\\client.ini",
        "[VideoRecord]\r\n"
        "screenParam=1\r\n"
        "screenCapBits=512000bits\r\n"
        "screenCapRate=-2\r\n"
        "screenCapHDEncMode=3\r\n"
        "screenCapHD=0\r\n"
        "useDxgiOrDriver=zero\r\n");
  const Printed printed = RunCopy();
  // Comparing whole maps also catches a missing or an additional line.
  const Printed expected = {{"folder", app_data_ + "\\MavuActiveData\\"},
                            {"screenParam", "1"},
                            {"screenCapBits", "512000"},  // leading digits
                            {"screenCapRate", "-2"},      // not clamped
                            {"screenCapHDEncMode", "3"},
                            {"screenCapHD", "0"},
                            {"useDxgiOrDriver", "0"}};  // text without digits
  EXPECT_EQ(printed, expected);
}

TEST_F(SettingsWindowsTest, ChangedFilesCountAtTheNextRead) {
  Write(app_data_ + "\\MavuActiveData\\client.ini", "[VideoRecord]\r\nscreenCapRate=10\r\n");
  EXPECT_EQ(RunCopy()["screenCapRate"], "10");
  Write(app_data_ + "\\Moved\\client.ini", "[VideoRecord]\r\nscreenCapRate=20\r\n");
  // The first client.ini still says 10, so reading 20 proves that the folder was resolved anew.
  WriteExecutableIni("[appinfo]\r\nAPPDataPath=Moved\r\n");
  EXPECT_EQ(RunCopy()["screenCapRate"], "20");
}

}  // namespace
}  // namespace kse

int main(int argc, char** argv) {
  // Must come before the GoogleTest start-up: a copy that ran the tests would start copies of its
  // own.
  if (argc == 2 && strcmp(argv[1], kse::kPrintSettings) == 0)
    return kse::PrintSettings();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
