#include "common/log.h"

#include <stdarg.h>
#include <sys/stat.h>

#include <exception>
#include <string>

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include "common/settings.h"

namespace kse {

const char kLogCategory[] = "MavuScreenEnCode";

namespace {

void LogV(log4cpp::Priority::Value priority, const char* format, va_list args) {
  try {
    log4cpp::Category& category = log4cpp::Category::getInstance(kLogCategory);
    if (category.isPriorityEnabled(priority)) {
      category.logva(priority, format, args);
    }
  } catch (...) {
    // A failing appender must not take the caller down; the line is lost.
  }
}

}  // namespace

void LogDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(log4cpp::Priority::DEBUG, format, args);
  va_end(args);
}

void LogWarn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(log4cpp::Priority::WARN, format, args);
  va_end(args);
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(log4cpp::Priority::ERROR, format, args);
  va_end(args);
}

void ConfigureLogging() {
  try {
    log4cpp::Category::getRoot();  // creates the hierarchy; unconfigured it prints nothing
    const std::string path = ResolveSettingsFolder() + kLogConfigFileName;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      log4cpp::PropertyConfigurator::configure(path);
    }
  } catch (...) {
    // A malformed configuration leaves logging unconfigured, and so silent.
  }
}

}  // namespace kse
