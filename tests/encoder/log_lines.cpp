/*
 * Collects what the encoder logs so that tests can search it. LogLines hooks an appender into the
 * log category; log4cpp calls _append on whichever thread logs, and the test reads copies through
 * Lines. One mutex guards the list between them.
 */
#include "tests/encoder/log_lines.h"

#include <mutex>

#include <log4cpp/Category.hh>
#include <log4cpp/LayoutAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>

namespace kse::test {

class LockedLogAppender : public log4cpp::LayoutAppender {
 public:
  LockedLogAppender() : log4cpp::LayoutAppender("kse-encoder-test-lines") {}
  bool reopen() override { return true; }
  void close() override {}

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 protected:
  void _append(const log4cpp::LoggingEvent& event) override {
    // Formatting happens before the lock is taken, so the mutex is held only for the append.
    std::string line = _getLayout().format(event);
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

namespace {
constexpr char kCategory[] = "MavuScreenEnCode";
}

LogLines::LogLines() : appender_(new LockedLogAppender()) {
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("%p %m");
  appender_->setLayout(layout);
  log4cpp::Category& category = log4cpp::Category::getInstance(kCategory);
  category.setPriority(log4cpp::Priority::DEBUG);
  category.addAppender(appender_);
}

LogLines::~LogLines() {
  // addAppender took a pointer, which gives the category ownership. Removing the appender also
  // deletes it, so there is no delete here.
  log4cpp::Category::getInstance(kCategory).removeAppender(appender_);
}

std::vector<std::string> LogLines::Lines() { return appender_->Lines(); }
void LogLines::Clear() { appender_->Clear(); }

}  // namespace kse::test
