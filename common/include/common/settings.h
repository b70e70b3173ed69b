// The settings files: "Client.ini" beside the host executable names the settings folder,
// "client.ini" in that folder holds the integer keys of section "VideoRecord".
// Both files are read afresh at every key read; nothing is cached or written.
#pragma once

#include <string>

namespace kse {

inline constexpr char kSectionVideoRecord[] = "VideoRecord";
inline constexpr char kKeyScreenParam[] = "screenParam";
inline constexpr char kKeyScreenCapBits[] = "screenCapBits";
inline constexpr char kKeyScreenCapRate[] = "screenCapRate";
inline constexpr char kKeyScreenCapHDEncMode[] = "screenCapHDEncMode";
inline constexpr char kKeyScreenCapHD[] = "screenCapHD";
inline constexpr char kKeyUseDxgiOrDriver[] = "useDxgiOrDriver";
// Ours: 0 turns off the refinement of a still screen on the new path (one more frame of the
// last picture at a fine quantiser once nothing changed for a moment).
inline constexpr char kKeyScreenStillRefine[] = "screenStillRefine";

inline constexpr int kDefaultScreenParam = 0;
inline constexpr int kDefaultScreenCapBits = 384000;
inline constexpr int kDefaultScreenCapRate = 5;
inline constexpr int kDefaultScreenCapHDEncMode = 0;
inline constexpr int kDefaultScreenCapHD = 1;
inline constexpr int kDefaultUseDxgiOrDriver = 1;
inline constexpr int kDefaultScreenStillRefine = 1;

// Log configuration read at load time from the settings folder.
inline constexpr char kLogConfigFileName[] = "log4cpp.properties";

// The settings folder, ending in a separator: the application-data folder, then the folder
// that "APPDataPath" of section "appinfo" in the executable's Client.ini names (default
// "MavuActiveData"; an empty value selects "MavuACtiveData"; at most 59 characters).
// Windows: "APPDATA" (unset: the root of the current drive) and backslashes. Linux: "APPDATA",
// else "XDG_CONFIG_HOME", else "$HOME/.config", and slashes.
std::string ResolveSettingsFolder();

// Reads one integer key of section "VideoRecord" of client.ini in the settings folder,
// resolved afresh for this read. A missing file or key gives nDefault.
int ReadVideoRecordInt(const char* key, int nDefault);

}  // namespace kse
