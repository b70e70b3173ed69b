// Log lines of the library: every line goes to the log4cpp category "MavuScreenEnCode",
// looked up by name for each line. The format is the whole "[%s:%d] <...>" text; its first
// two arguments are the logical source file name and the line number, which the macros
// below supply from the subsystem's kLogSourceFile and __LINE__.
#pragma once

namespace kse {

extern const char kLogCategory[];  // "MavuScreenEnCode"

void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes log4cpp ready: reads "log4cpp.properties" from the settings folder when it exists
// (a bad file is ignored). Runs once at library load; never throws.
void ConfigureLogging();

}  // namespace kse

// Each subsystem defines `constexpr char kLogSourceFile[]` ("ScreenShareEncode.cpp",
// "ScreenBrowseDecode.cpp") in scope of its translation units.
#define KSE_LOG_DEBUG(format, ...) ::kse::LogDebug(format, kLogSourceFile, __LINE__, ##__VA_ARGS__)
#define KSE_LOG_WARN(format, ...) ::kse::LogWarn(format, kLogSourceFile, __LINE__, ##__VA_ARGS__)
#define KSE_LOG_ERROR(format, ...) ::kse::LogError(format, kLogSourceFile, __LINE__, ##__VA_ARGS__)
