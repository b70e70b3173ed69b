// Captures the lines of the log category "MavuScreenEnCode" through a real log4cpp
// appender, as "PRIORITY message". Unlike a plain string queue it may be read while the
// encoder's threads log.
#pragma once

#include <string>
#include <vector>

namespace kse::test {

class LockedLogAppender;

class LogLines {
 public:
  LogLines();   // attaches the appender and lets debug lines through
  ~LogLines();  // detaches it again
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> Lines();  // every line since the last Clear, in order
  void Clear();

 private:
  LockedLogAppender* appender_;  // owned by the category while attached
};

}  // namespace kse::test
