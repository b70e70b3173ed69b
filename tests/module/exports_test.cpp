// The shared library as a host loads it: exactly four entry points, found by name, and the
// singleton rules behind them.
#include <dlfcn.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KeloScreenEncode/KeloScreenEncode.h"
#include "testing/xvfb_server.h"

// Xlib after GoogleTest: its None and Bool macros clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace {

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // NODELETE: the library stays mapped after dlclose, so leak reports can name it.
    handle_ = dlopen(KSE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(handle_, nullptr) << dlerror();
    create_encoder_ = reinterpret_cast<IScreenShareEncode* (*)()>(dlsym(handle_, "CreateScreenShareEncode"));
    destroy_encoder_ = reinterpret_cast<void (*)()>(dlsym(handle_, "DestroyScreenShareEncode"));
    create_decoder_ = reinterpret_cast<IScreenBrowseDecode* (*)()>(dlsym(handle_, "CreateScreenBrowseDecode"));
    destroy_decoder_ = reinterpret_cast<void (*)()>(dlsym(handle_, "DestroyScreenBrowseDecode"));
    ASSERT_TRUE(create_encoder_ && destroy_encoder_ && create_decoder_ && destroy_decoder_);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      destroy_encoder_();
      destroy_decoder_();
      dlclose(handle_);
    }
  }

  void* handle_ = nullptr;
  IScreenShareEncode* (*create_encoder_)() = nullptr;
  void (*destroy_encoder_)() = nullptr;
  IScreenBrowseDecode* (*create_decoder_)() = nullptr;
  void (*destroy_decoder_)() = nullptr;
};

TEST(ExportTable, ListsExactlyTheFourEntryPoints) {
  FILE* nm = popen("nm -D --defined-only " KSE_LIBRARY_PATH, "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof(line), nm) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    const size_t space = s.rfind(' ');
    names.insert(s.substr(space + 1));
  }
  ASSERT_EQ(pclose(nm), 0);
  const std::set<std::string> expected = {"CreateScreenShareEncode", "DestroyScreenShareEncode",
                                          "CreateScreenBrowseDecode", "DestroyScreenBrowseDecode"};
  EXPECT_EQ(names, expected);
}

TEST_F(LoadedLibrary, CreateReturnsTheSameObjectUntilDestroyed) {
  IScreenShareEncode* encoder = create_encoder_();
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(create_encoder_(), encoder);

  IScreenBrowseDecode* decoder = create_decoder_();
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(create_decoder_(), decoder);

  // Destroying one object leaves the other untouched and usable.
  destroy_encoder_();
  EXPECT_EQ(create_decoder_(), decoder);
  decoder->SetShowMode(SHOW_MODE_ACTUAL);
  destroy_decoder_();

  // A second destroy in a row, and a destroy with no object, do nothing.
  destroy_decoder_();
  destroy_encoder_();
}

TEST_F(LoadedLibrary, ObjectAfterDestroyStartsInItsInitialState) {
  IScreenShareEncode* encoder = create_encoder_();
  ASSERT_NE(encoder, nullptr);
  encoder->AddShareProcess(12345, nullptr);
  EXPECT_EQ(encoder->IsPointShared(nullptr), 0);
  destroy_encoder_();

  encoder = create_encoder_();
  ASSERT_NE(encoder, nullptr);
  // A fresh object shares nothing and is idle: ending it does nothing, pausing does nothing.
  POINT pt = {0, 0};
  EXPECT_EQ(encoder->IsPointShared(&pt), 0);
  encoder->EnableEncode(true);
  encoder->EndEncode();
}

// Records the kinds of the packets it receives, from the encoder's threads.
class KindRecorder : public IScreenDataTran {
 public:
  int SendScreenData(unsigned char*, int, int kind) override {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.push_back(kind);
    return 1;
  }
  std::vector<int> Kinds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kinds_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> kinds_;
};

// A window whose colour changes every 40 ms, so that the screen always has news.
class BlinkingWindow {
 public:
  explicit BlinkingWindow(const std::string& display_name) {
    thread_ = std::thread([this, display_name] {
      Display* display = XOpenDisplay(display_name.c_str());
      if (display == nullptr) return;
      XSetWindowAttributes attributes = {};
      attributes.override_redirect = True;
      const Window w = XCreateWindow(display, DefaultRootWindow(display), 10, 10, 200, 200, 0,
                                     CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect, &attributes);
      XMapRaised(display, w);
      for (unsigned long colour = 0; !stop_; colour += 0x102030) {
        XSetWindowBackground(display, w, colour & 0xFFFFFF);
        XClearWindow(display, w);
        XFlush(display);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      XCloseDisplay(display);
    });
  }
  ~BlinkingWindow() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

size_t CountAfter(KindRecorder& sink, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  return sink.Kinds().size();
}

// A host that knows only the interface: start a desktop share, resume, pause, stop, destroy.
TEST_F(LoadedLibrary, HostStartsPausesAndStopsAShare) {
  kse::testing::XvfbServer display(640, 480);
  ASSERT_TRUE(display.ok());
  display.ExportDisplay();
  BlinkingWindow blinking(display.display());

  IScreenShareEncode* encoder = create_encoder_();
  ASSERT_NE(encoder, nullptr);
  KindRecorder sink;
  encoder->SetDataTran(&sink);
  ASSERT_EQ(encoder->StartEncode(3, 37, 10, 0, nullptr), 1);
  encoder->UpdateDesktopFormat(0, 0);
  // A share starts paused.
  EXPECT_EQ(CountAfter(sink, std::chrono::milliseconds(400)), 0u);

  encoder->EnableEncode(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink.Kinds().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<int> first = sink.Kinds();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], SCREEN_DATA_FORMAT);
  EXPECT_EQ(first[1], SCREEN_DATA_KEYFRAME);
  POINT pt = {1, 1};
  EXPECT_EQ(encoder->IsPointShared(&pt), 1);  // share mode 3 shares every point

  // Running: the changing screen keeps frames coming.
  const size_t running = sink.Kinds().size();
  EXPECT_GT(CountAfter(sink, std::chrono::milliseconds(600)), running);

  // Paused again: after the pass in progress, nothing more arrives.
  encoder->EnableEncode(false);
  const size_t settled = CountAfter(sink, std::chrono::milliseconds(500));
  EXPECT_EQ(CountAfter(sink, std::chrono::milliseconds(500)), settled);

  encoder->EndEncode();
  destroy_encoder_();
}

// The display of a running share stops answering (its server is stopped: it keeps the
// connections and answers nothing). A host that destroys the encoder, to unload the library
// afterwards, gets the call back within a few seconds (the destroy joins the share's
// threads, so none of them is left inside the library).
TEST_F(LoadedLibrary, DestroyReturnsWhileTheDisplayDoesNotAnswer) {
  kse::testing::XvfbServer display(640, 480);
  ASSERT_TRUE(display.ok());
  display.ExportDisplay();
  IScreenShareEncode* encoder = create_encoder_();
  ASSERT_NE(encoder, nullptr);
  KindRecorder sink;
  encoder->SetDataTran(&sink);
  ASSERT_EQ(encoder->StartEncode(3, 37, 10, 0, nullptr), 1);
  encoder->UpdateDesktopFormat(0, 0);
  encoder->EnableEncode(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink.Kinds().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(sink.Kinds().size(), 2u) << "the share runs";

  display.Stop();
  ASSERT_TRUE(display.WaitForUnreadRequest(10000)) << "the share waits for the server";
  auto destroyed = std::async(std::launch::async, destroy_encoder_);
  // The encoder gives up on the display after about 2.3 s at 10 frames per second; the rest
  // is room for a busy machine.
  const bool returned = destroyed.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
  display.Continue();  // lets a destroy that still waits go, so that the test can end
  destroyed.wait();
  EXPECT_TRUE(returned) << "DestroyScreenShareEncode waited for the stopped server";
}

}  // namespace
