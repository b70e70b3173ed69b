// Log lines as an appender of the category receives them, and configuration by file.
#include "common/log.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <log4cpp/Category.hh>

#include "testing/log_capture.h"

namespace {

constexpr char kLogSourceFile[] = "ScreenShareEncode.cpp";

// Compiled with the same execution character set as the library's own texts.
constexpr int kChineseLine = __LINE__ + 1;
void LogChineseLine() { KSE_LOG_DEBUG("[%s:%d] <创建event失败 %d>", 5); }
void LogPlainWarning() { KSE_LOG_WARN("[%s:%d] <DDraw not support!>"); }

TEST(Log, LinesCarryFileLineAndCodePage936Text) {
  kse::testing::LogCapture capture;
  LogChineseLine();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Bytes exactly as the appender receives them: "DEBUG " from the test layout, then the message.
  const std::string expected =
      "DEBUG [ScreenShareEncode.cpp:" + std::to_string(kChineseLine) + "] <" +
      kse::testing::Gbk(u8"创建event失败") + " 5>";
  EXPECT_EQ(lines[0], expected);
  // 创 in code page 936 is B4 B4.
  EXPECT_NE(lines[0].find("\xB4\xB4\xBD\xA8"), std::string::npos);
}

TEST(Log, WarningsGoOutAtWarnLevel) {
  kse::testing::LogCapture capture;
  LogPlainWarning();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN [ScreenShareEncode.cpp:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("] <DDraw not support!>"), std::string::npos);
}

}  // namespace
