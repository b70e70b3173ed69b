#include "testing/log_capture.h"

#include <iconv.h>

#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/StringQueueAppender.hh>

namespace kse::testing {
namespace {
constexpr char kCategory[] = "MavuScreenEnCode";
}

LogCapture::LogCapture() : appender_(new log4cpp::StringQueueAppender("kse-test-capture")) {
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("%p %m");
  appender_->setLayout(layout);
  log4cpp::Category& category = log4cpp::Category::getInstance(kCategory);
  category.setPriority(log4cpp::Priority::DEBUG);
  category.addAppender(appender_);
}

LogCapture::~LogCapture() {
  log4cpp::Category& category = log4cpp::Category::getInstance(kCategory);
  category.removeAppender(appender_);  // deletes the appender
}

std::vector<std::string> LogCapture::Lines() {
  auto& queue = appender_->getQueue();
  while (!queue.empty()) {
    lines_.push_back(queue.front());
    queue.pop();
  }
  return lines_;
}

bool LogCapture::Contains(const std::string& text) {
  for (const auto& line : Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::Clear() {
  Lines();
  lines_.clear();
}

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
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace kse::testing
