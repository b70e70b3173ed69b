#include "common/settings.h"

#include <string.h>

#include "win32/kernel.h"
#include "win32/profile.h"

namespace kse {
namespace {

constexpr char kExecutableIni[] = "Client.ini";
constexpr char kSettingsIni[] = "client.ini";
constexpr char kSectionAppInfo[] = "appinfo";
constexpr char kKeyAppDataPath[] = "APPDataPath";
constexpr char kDefaultAppDataPath[] = "MavuActiveData";
constexpr char kEmptyAppDataPath[] = "MavuACtiveData";
constexpr DWORD kAppDataPathBuffer = 60;  // 59 characters and the terminating zero
constexpr DWORD kEnvBuffer = 1024;

// Reads an environment variable into a zeroed buffer of kEnvBuffer characters; an unset
// variable (or one that does not fit) leaves the empty string.
std::string ReadEnvironment(const char* name) {
  char value[kEnvBuffer];
  memset(value, 0, sizeof(value));
  const DWORD n = GetEnvironmentVariableA(name, value, kEnvBuffer);
  if (n == 0 || n >= kEnvBuffer) return std::string();
  return std::string(value, n);
}

#ifdef _WIN32
constexpr char kSeparator = '\\';

// The user's application-data folder, without a trailing separator; empty when "APPDATA" is
// unset, so that the path starts at the root of the current drive.
std::string ApplicationDataFolder() { return ReadEnvironment("APPDATA"); }
#else
constexpr char kSeparator = '/';

// The user's application-data folder on Linux, without a trailing separator.
std::string ApplicationDataFolder() {
  std::string folder = ReadEnvironment("APPDATA");
  if (!folder.empty()) return folder;
  folder = ReadEnvironment("XDG_CONFIG_HOME");
  if (!folder.empty()) return folder;
  const std::string home = ReadEnvironment("HOME");
  return home.empty() ? std::string() : home + "/.config";
}
#endif

}  // namespace

std::string ResolveSettingsFolder() {
  char module_path[MAX_PATH] = {0};
  GetModuleFileNameA(nullptr, module_path, MAX_PATH);

  char drive[_MAX_DRIVE] = {0};
  char dir[_MAX_DIR] = {0};
  char fname[_MAX_FNAME] = {0};
  char ext[_MAX_EXT] = {0};
  _splitpath(module_path, drive, dir, fname, ext);

  const std::string executable_ini = std::string(drive) + dir + kExecutableIni;
  char app_data_path[kAppDataPathBuffer] = {0};
  GetPrivateProfileStringA(kSectionAppInfo, kKeyAppDataPath, kDefaultAppDataPath, app_data_path,
                           kAppDataPathBuffer, executable_ini.c_str());

  std::string folder_part(1, kSeparator);
  folder_part += app_data_path[0] == '\0' ? kEmptyAppDataPath : app_data_path;
  folder_part += kSeparator;

  return ApplicationDataFolder() + folder_part;
}

int ReadVideoRecordInt(const char* key, int nDefault) {
  const std::string file = ResolveSettingsFolder() + kSettingsIni;
  return static_cast<int>(GetPrivateProfileIntA(kSectionVideoRecord, key, nDefault, file.c_str()));
}

}  // namespace kse
