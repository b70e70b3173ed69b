// Captures the lines that reach the log category "MavuScreenEnCode" through a real
// log4cpp appender, formatted with the pattern "%p %m" (priority and message). The lines may
// be read while other threads log.
#pragma once

#include <string>
#include <vector>

namespace kse::testing {

class LockedAppender;

class LogCapture {
 public:
  LogCapture();  // attaches the appender and lets debug lines through
  ~LogCapture();  // detaches it again
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line captured since the last Clear, as "PRIORITY message", in order.
  std::vector<std::string> Lines();
  // True when some captured line contains text (a message part, in the bytes logged).
  bool Contains(const std::string& text);
  // Drops every captured line.
  void Clear();

 private:
  LockedAppender* appender_;  // owned by the category while attached
};

// text converted from UTF-8 to code page 936, as the library stores its messages.
std::string Gbk(const std::string& utf8);

}  // namespace kse::testing
