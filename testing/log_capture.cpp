/*
 * Collects in memory what one log4cpp category logs, and converts UTF-8 text to code page 936 so
 * that tests can compare it with logged bytes. LogCapture attaches a LockedAppender to the
 * category; log4cpp then hands each event to _append on the thread that logs. Reading and clearing
 * go through the same appender and its mutex.
 */
#include "testing/log_capture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <mutex>

#include <log4cpp/Category.hh>
#include <log4cpp/LayoutAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>

namespace kse::testing {

// Keeps formatted lines under a lock, so tests may read them while other threads log.
class LockedAppender : public log4cpp::LayoutAppender {
 public:
  LockedAppender() : log4cpp::LayoutAppender("kse-test-capture") {}
  bool reopen() override { return true; }
  void close() override {}

  // Returns a copy made under the lock, because another thread may grow the vector as soon as the
  // lock is released.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  void _append(const log4cpp::LoggingEvent& event) override {
    std::string line = _getLayout().format(event);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

namespace {
constexpr char kCategory[] = "MavuScreenEnCode";
}

LogCapture::LogCapture() : appender_(new LockedAppender()) {
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("%p %m");
  appender_->setLayout(layout);
  log4cpp::Category& category = log4cpp::Category::getInstance(kCategory);
  category.setPriority(log4cpp::Priority::DEBUG);
  // Passing a pointer makes the category the appender's owner, so the destructor here only has to
  // remove it.
  category.addAppender(appender_);
}

LogCapture::~LogCapture() {
  log4cpp::Category::getInstance(kCategory).removeAppender(appender_);  // deletes it
}

std::vector<std::string> LogCapture::Lines() { return appender_->Lines(); }

bool LogCapture::Contains(const std::string& text) {
  for (const auto& line : Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::Clear() { appender_->Clear(); }

#ifdef _WIN32
// The system's own code page 936 tables, through UTF-16.
std::string Gbk(const std::string& utf8) {
  const int n = static_cast<int>(utf8.size());
  // A UTF-8 byte never yields more than one UTF-16 unit, so the input's size is enough; the extra
  // one keeps the buffer non-empty.
  std::wstring wide(utf8.size() + 1, L'\0');
  const int wn = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, wide.data(), n + 1);
  std::string out(utf8.size() * 2 + 4, '\0');
  const int on = WideCharToMultiByte(936, 0, wide.data(), wn, out.data(),
                                     static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(on > 0 ? on : 0);
  return out;
}
#else
std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t out_left = out.size();
  iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  // out_left counts the bytes iconv did not use: a three-byte character gives a buffer of 10, two
  // bytes are written, 8 remain, and the string shrinks to 2.
  out.resize(out.size() - out_left);
  return out;
}
#endif

}  // namespace kse::testing
