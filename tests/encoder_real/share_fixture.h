// Fixture of the end-to-end encoder tests: its own Xvfb (exported as DISPLAY, since the
// capture libraries and the window layer open the display it names), a private settings
// folder, log capture, a sink and an encoder object bound to the real libraries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "encoder/ScreenShareEncode.h"
#include "real_share.h"
#include "testing/log_capture.h"
#include "testing/xvfb_server.h"
#include "win32/testing.h"

namespace kse::real_test {

// How far a decoded Y, U or V value may be from the screen colour's.
inline constexpr int kColourTolerance = 10;
// Frame rate of the shares of these tests, and how long a test waits for what a share must
// deliver.
inline constexpr int kFps = 15;
inline constexpr int kWaitMs = 8000;

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32Test_Reset();
    settings_ = std::make_unique<SettingsFolder>();
  }

  void TearDown() override {
    if (encoder_)
      encoder_->EndEncode();
    encoder_.reset();
    screen_.reset();
    server_.reset();
    Win32Test_Reset();
    settings_.reset();
  }

  // Starts the server (root colour option such as "-br" or "-wr"), the test's client and
  // the encoder with the sink set.
  void Start(int width, int height, const std::string& root = "-br") {
    server_ = std::make_unique<kse::testing::XvfbServer>(width, height, root);
    ASSERT_TRUE(server_->ok());
    server_->ExportDisplay();
    screen_ = std::make_unique<TestScreen>(server_->display());
    ASSERT_TRUE(screen_->ok());
    encoder_ = std::make_unique<CScreenShareEncode>();
    encoder_->SetDataTran(&sink_);
  }

  // The legacy capture path: a system of version 6.1 with the new path switched off.
  void ForceLegacyPath() {
    Win32Test_SetVersion(6, 1);
    settings_->Write({"useDxgiOrDriver=0"});
  }

  bool HasLine(const std::string& utf8) {
    const std::string text = kse::testing::Gbk(utf8);
    for (const std::string& line : log_.Lines()) {
      if (line.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

  // Waits until no packet has arrived for quiet_ms, at most max_ms in all.
  bool WaitQuiet(int quiet_ms, int max_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    size_t last = sink_.Count();
    while (std::chrono::steady_clock::now() < deadline) {
      if (!sink_.WaitFor([last](const std::vector<Packet>& p) { return p.size() > last; },
                         quiet_ms))
        return true;
      last = sink_.Count();
    }
    return false;
  }

  // Decodes every packet so far; fails the test when one of them does not decode.
  void DecodeAll(StreamDecoder* decoder) {
    const std::vector<Packet> packets = sink_.Packets();
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_TRUE(decoder->Feed(packets[i])) << "packet " << i << " of kind " << packets[i].kind;
    }
  }

  // A point of the screen and whether the share covers it; rgb is what the screen shows there.
  struct SharedPoint {
    const char* where;
    int x, y;
    bool shared;
    uint32_t rgb;
  };

  // Decodes every packet so far into a picture of width x height and checks each point:
  // IsPointShared answers as expected, and the picture shows the screen's colour at a shared
  // point and black elsewhere.
  void ExpectSharedPoints(int width, int height, const std::vector<SharedPoint>& points) {
    StreamDecoder decoder;
    DecodeAll(&decoder);
    ASSERT_EQ(decoder.width(), width);
    for (const SharedPoint& p : points) {
      SCOPED_TRACE(p.where);
      POINT pt{p.x, p.y};
      EXPECT_EQ(encoder_->IsPointShared(&pt) != 0, p.shared);
      EXPECT_TRUE(IsNear(SampleI420(decoder.picture(), width, height, p.x, p.y),
                         RgbToYuv(p.shared ? p.rgb : 0x000000), kColourTolerance));
    }
  }

  std::unique_ptr<SettingsFolder> settings_;
  kse::testing::LogCapture log_;
  std::unique_ptr<kse::testing::XvfbServer> server_;
  std::unique_ptr<TestScreen> screen_;
  PacketSink sink_;
  std::unique_ptr<CScreenShareEncode> encoder_;
};

}  // namespace kse::real_test
