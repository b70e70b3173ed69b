// Fixture of the encoder tests: every closed library bound to a fake, a private settings
// folder, log capture, and an encoder object.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "encoder/ScreenShareEncode.h"
#include "fakes.h"
#include "testing/log_capture.h"
#include "win32/kernel.h"
#include "win32/user.h"
#ifndef _WIN32
#include "win32/testing.h"
#endif

namespace kse::test {

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = (std::filesystem::temp_directory_path() /
            ("kse-encoder-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(++counter)))
               .string();
    std::filesystem::create_directories(dir_ + "/MavuActiveData");
    std::filesystem::create_directories(dir_ + "/bin");
    SetAppData(dir_.c_str());
#ifndef _WIN32
    Win32Test_Reset();
    // No Client.ini beside this "executable": the folder is MavuActiveData. On Windows the
    // test program's own folder has none either.
    Win32Test_SetModulePath((dir_ + "/bin/host").c_str());
#endif
    capture2020_.fail_create = true;  // legacy path unless a test enables the new one
    encoder_ = std::make_unique<CScreenShareEncode>();
    encoder_->SetDataTran(&sink_);
  }

  void TearDown() override {
    encoder_.reset();
#ifndef _WIN32
    Win32Test_Reset();
    Win32Test_SetDesktopSize(0, 0);
#endif
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // "APPDATA" as the library reads it.
  static void SetAppData(const char* value) {
#ifdef _WIN32
    SetEnvironmentVariableA("APPDATA", value);
#else
    setenv("APPDATA", value, 1);
#endif
  }

  // Makes GetDeviceCaps answer this desktop size: the layer's control on Linux. On Windows
  // the size is the system's, which a test cannot change: false unless it is that size.
  static bool UseDesktopSize(int width, int height) {
#ifdef _WIN32
    HDC dc = GetDC(nullptr);
    const bool same = GetDeviceCaps(dc, DESKTOPHORZRES) == width &&
                      GetDeviceCaps(dc, DESKTOPVERTRES) == height;
    ReleaseDC(nullptr, dc);
    return same;
#else
    Win32Test_SetDesktopSize(width, height);
    return true;
#endif
  }

  // Writes client.ini with these keys of section VideoRecord.
  void WriteSettings(const std::map<std::string, std::string>& keys) {
    std::ofstream out(dir_ + "/MavuActiveData/client.ini");
    out << "[VideoRecord]\n";
    for (const auto& [key, value] : keys) out << key << "=" << value << "\n";
  }

  // Lines captured so far whose text contains `utf8` (converted to code page 936).
  int CountLines(const std::string& utf8) {
    const std::string text = kse::testing::Gbk(utf8);
    int n = 0;
    for (const auto& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  bool HasLine(const std::string& utf8) { return CountLines(utf8) > 0; }
  // Some captured line is exactly "PRIORITY [ScreenShareEncode.cpp:N] <text>".
  bool HasExactLine(const std::string& priority, const std::string& utf8);

  // Public, so that tables of cases can arrange the fakes from lambdas.
 public:
  std::string dir_;
  kse::testing::LogCapture log_;
  FakeCodec codec_;
  FakeConverters converters_;
  FakeCaptureMgr mgr_;
  FakeCapture2020 capture2020_;
  RecordingSink sink_;
  std::unique_ptr<CScreenShareEncode> encoder_;
};

// The exact "[file:line] <text>" line at its priority, line number not compared.
inline bool LineMatches(const std::string& line, const std::string& priority,
                        const std::string& gbk_text) {
  const std::string head = priority + " [ScreenShareEncode.cpp:";
  if (line.compare(0, head.size(), head) != 0) return false;
  const size_t close = line.find("] <", head.size());
  if (close == std::string::npos) return false;
  for (size_t i = head.size(); i < close; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return line.substr(close + 2) == "<" + gbk_text + ">";
}

inline bool EncoderTest::HasExactLine(const std::string& priority, const std::string& utf8) {
  const std::string text = kse::testing::Gbk(utf8);
  for (const auto& line : log_.Lines()) {
    if (LineMatches(line, priority, text)) return true;
  }
  return false;
}

}  // namespace kse::test
