// The whole system as its users run it: kelo-share on one X display, kelo-view on another,
// over TCP loopback.
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Xlib after GoogleTest: its None and Bool macros clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libyuv/scale_argb.h"
#include "testing/xvfb_server.h"
#include "tests/e2e/process.h"

namespace kse::testing {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgrx;  // top row first
};

Picture Grab(Display* display, Window window) {
  Picture p;
  XWindowAttributes wa;
  if (!XGetWindowAttributes(display, window, &wa)) return p;
  XImage* image = XGetImage(display, window, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
  if (image == nullptr) return p;
  p.width = wa.width;
  p.height = wa.height;
  p.bgrx.resize(static_cast<size_t>(p.width) * p.height * 4);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const unsigned long v = XGetPixel(image, x, y);
      uint8_t* q = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
      q[0] = v & 0xFF;
      q[1] = (v >> 8) & 0xFF;
      q[2] = (v >> 16) & 0xFF;
      q[3] = 255;
    }
  }
  XDestroyImage(image);
  return p;
}

Window FindWindowNamed(Display* display, const char* name) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && found == 0; ++i) {
      char* window_name = nullptr;
      if (XFetchName(display, children[i], &window_name) && window_name != nullptr) {
        if (std::string(window_name) == name) found = children[i];
        XFree(window_name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

// Luma PSNR of b against a scaled to b's size with a box filter.
double ScaledPsnr(const Picture& a, const Picture& b) {
  if (a.width == 0 || b.width == 0) return 0;
  std::vector<uint8_t> scaled(static_cast<size_t>(b.width) * b.height * 4);
  libyuv::ARGBScale(a.bgrx.data(), a.width * 4, a.width, a.height, scaled.data(), b.width * 4, b.width,
                    b.height, libyuv::kFilterBox);
  double sum = 0;
  const size_t pixels = static_cast<size_t>(b.width) * b.height;
  for (size_t i = 0; i < pixels; ++i) {
    auto luma = [](const uint8_t* p) { return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]; };
    const double d = luma(&scaled[i * 4]) - luma(&b.bgrx[i * 4]);
    sum += d * d;
  }
  const double mse = sum / pixels;
  return mse <= 1e-9 ? 99.0 : 10 * log10(255.0 * 255.0 / mse);
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class ShareAndView : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sender_display_.ok());
    ASSERT_TRUE(viewer_display_.ok());
    char dir[] = "/tmp/kse-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder_ = dir;
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    viewer_x_ = XOpenDisplay(viewer_display_.display().c_str());
    sender_x_ = XOpenDisplay(sender_display_.display().c_str());
    ASSERT_NE(viewer_x_, nullptr);
    ASSERT_NE(sender_x_, nullptr);
    content_ = std::make_unique<Process>(
        std::vector<std::string>{KELO_CONTENT, "--geometry", "1280x720+0+0", "--still"},
        sender_display_.display(), folder_ + "/content.log");
    ASSERT_TRUE(WaitFor([&] { return FindWindowNamed(sender_x_, "kelo-content") != 0; }, 10000));
  }
  void TearDown() override {
    viewer_.reset();
    sender_.reset();
    content_.reset();
    if (viewer_x_ != nullptr) XCloseDisplay(viewer_x_);
    if (sender_x_ != nullptr) XCloseDisplay(sender_x_);
    std::string cmd = "rm -rf " + folder_;
    (void)system(cmd.c_str());
  }

  std::unique_ptr<Process> StartSender(const std::string& log = "share.log") {
    return std::make_unique<Process>(
        std::vector<std::string>{KELO_SHARE, "--listen", address_, "--fps", "10", "--stats", "1"},
        sender_display_.display(), folder_ + "/" + log);
  }
  std::unique_ptr<Process> StartViewer(const std::string& log = "view.log") {
    return std::make_unique<Process>(
        std::vector<std::string>{KELO_VIEW, "--connect", address_, "--geometry", "800x600+0+0"},
        viewer_display_.display(), folder_ + "/" + log);
  }
  // Waits until the sender listens (it prints its banner once the share runs).
  bool SenderReady(Process& sender) {
    return WaitFor([&] { return sender.Output().find("listening on") != std::string::npos; }, 15000);
  }
  // PSNR of the viewer's window against the shared screen, once it shows a picture.
  double ViewerPsnr(Process& viewer) {
    if (!WaitFor([&] { return viewer.Output().find("kelo-view: picture 1280x720") != std::string::npos; }, 15000)) {
      return 0;
    }
    double best = 0;
    const Picture shared = Grab(sender_x_, DefaultRootWindow(sender_x_));
    // Painting follows the next frames; a few tries cover the first key frame's arrival.
    WaitFor(
        [&] {
          const Window w = FindWindowNamed(viewer_x_, "kelo-view");
          if (w == 0) return false;
          best = std::max(best, ScaledPsnr(shared, Grab(viewer_x_, w)));
          return best > 30;
        },
        10000);
    return best;
  }

  XvfbServer sender_display_{kWidth, kHeight};
  XvfbServer viewer_display_{1024, 768};
  Display* sender_x_ = nullptr;
  Display* viewer_x_ = nullptr;
  std::string folder_;
  std::string address_;
  std::unique_ptr<Process> content_;
  std::unique_ptr<Process> sender_;
  std::unique_ptr<Process> viewer_;
};

TEST_F(ShareAndView, ViewerShowsTheSharedScreen) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  viewer_ = StartViewer();
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output() << sender_->Output();
  // A clean stop on both sides.
  EXPECT_EQ(viewer_->Stop(), 0) << viewer_->Output();
  EXPECT_NE(viewer_->Output().find("frames painted"), std::string::npos) << viewer_->Output();
  EXPECT_EQ(sender_->Stop(), 0) << sender_->Output();
}

TEST_F(ShareAndView, LateAndRestartedViewersRecover) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the stream runs before anyone watches
  viewer_ = StartViewer("view1.log");
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();

  viewer_->Kill();  // gone without a goodbye
  viewer_ = StartViewer("view2.log");
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output() << sender_->Output();
  viewer_->Stop();

  // A restarted sender serves a new viewer on the same port.
  EXPECT_EQ(sender_->Stop(), 0);
  sender_ = StartSender("share2.log");
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  viewer_ = StartViewer("view3.log");
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();
}

TEST_F(ShareAndView, GarbageOnTheConnectionClosesItWithoutHarm) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();

  // A peer that sends a malformed length prefix is dropped; the sender goes on.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(atoi(address_.substr(address_.rfind(':') + 1).c_str())));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  const uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0x7F, 'j', 'u', 'n', 'k'};
  ASSERT_EQ(write(fd, garbage, sizeof(garbage)), static_cast<ssize_t>(sizeof(garbage)));
  EXPECT_TRUE(WaitFor([&] { return sender_->Output().find("malformed length prefix") != std::string::npos; }, 10000))
      << sender_->Output();
  close(fd);

  int exit_code = 0;
  EXPECT_FALSE(sender_->Wait(200, &exit_code)) << "the sender ended: " << sender_->Output();
  viewer_ = StartViewer();
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();
}

}  // namespace
}  // namespace kse::testing

namespace kse::testing {
namespace {

// Each failure a user can meet first gives one clear line and a non-zero exit.
TEST(HostPrograms, FailuresGiveOneClearLine) {
  XvfbServer display(640, 480);
  ASSERT_TRUE(display.ok());
  char dir[] = "/tmp/kse-e2e-errors-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string folder = dir;
  const std::string busy = "127.0.0.1:" + std::to_string(FreePort());
  // A listener that holds the port, so the sender finds it in use.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(atoi(busy.substr(busy.rfind(':') + 1).c_str())));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(FreePort());

  struct Case {
    std::vector<std::string> argv;
    std::string display;
    std::string line;
  } cases[] = {
      {{KELO_SHARE, "--listen", busy}, display.display(), "kelo-share: port in use: " + busy},
      {{KELO_VIEW, "--connect", refused}, display.display(), "kelo-view: connection refused: " + refused},
      {{KELO_SHARE}, ":4999", "kelo-share: no display: cannot open :4999"},
      {{KELO_VIEW}, ":4999", "kelo-view: no display: cannot open :4999"},
      {{KELO_SHARE, "--listen", refused, "--library", "/nonexistent/libKeloScreenEncode.so.1"},
       display.display(), "kelo-share: cannot load libKeloScreenEncode: /nonexistent/libKeloScreenEncode.so.1"},
      {{KELO_SHARE, "--fps", "0"}, display.display(), "kelo-share: --fps takes 1 to 60"},
      {{KELO_VIEW, "--bogus"}, display.display(), "kelo-view: unknown option or missing value: --bogus"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Process p(c.argv, c.display, folder + "/out" + std::to_string(n++) + ".log");
    int exit_code = 0;
    ASSERT_TRUE(p.Wait(20000, &exit_code)) << p.Output();
    EXPECT_NE(exit_code, 0);
    const std::string out = p.Output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  close(holder);
  const std::string cmd = "rm -rf " + folder;
  (void)system(cmd.c_str());
}

TEST(HostPrograms, HelpDescribesTheOptions) {
  for (const char* program : {KELO_SHARE, KELO_VIEW}) {
    SCOPED_TRACE(program);
    Process p({program, "--help"}, ":4999", "/tmp/kse-help-" + std::to_string(getpid()) + ".log");
    int exit_code = -1;
    ASSERT_TRUE(p.Wait(10000, &exit_code));
    EXPECT_EQ(exit_code, 0);
    EXPECT_NE(p.Output().find("usage:"), std::string::npos) << p.Output();
    unlink(("/tmp/kse-help-" + std::to_string(getpid()) + ".log").c_str());
  }
}

}  // namespace
}  // namespace kse::testing

namespace kse::testing {
namespace {

// One message of the demo programs' framing, written by hand: u32 length of what follows,
// kind, u64 stamp, payload.
std::vector<uint8_t> Frame(uint8_t kind, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m;
  const uint32_t length = static_cast<uint32_t>(9 + payload.size());
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(length >> (8 * i)));
  m.push_back(kind);
  for (int i = 0; i < 8; ++i) m.push_back(0);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// A sender that talks nonsense: the viewer survives every packet, asks for key frames for
// the broken ones, and leaves cleanly at a malformed length prefix.
TEST(HostPrograms, ViewerSurvivesAGarbageSender) {
  XvfbServer display(640, 480);
  ASSERT_TRUE(display.ok());
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  ASSERT_EQ(listen(listener, 1), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const std::string log = "/tmp/kse-garbage-view-" + std::to_string(getpid()) + ".log";
  Process viewer({KELO_VIEW, "--connect", address, "--geometry", "320x240+0+0"}, display.display(), log);
  const int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);

  std::vector<uint8_t> bytes;
  auto add = [&](uint8_t kind, const std::vector<uint8_t>& payload) {
    const auto m = Frame(kind, payload);
    bytes.insert(bytes.end(), m.begin(), m.end());
  };
  // A usable format (64 x 48, 24 bits), then packets of every kind with random bytes,
  // including key frames that cannot decode and headers whose lengths lie.
  add(3, {0x01, 0x40, 0x00, 0x30, 0x00, 0x18, 0x00, 0x05, 0x00, 0x25, 0x00, 0x00, 0x00});
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> payload(next() % 200);
    for (auto& b : payload) b = static_cast<uint8_t>(next() >> 16);
    if (payload.size() >= 17 && i % 3 == 0) {
      payload[0] = 0;    // a frame packet
      payload[13] = 1;   // marked as a key frame
    }
    if (payload.size() >= 13 && i % 7 == 0) payload[0] = 1;  // a random format
    add(static_cast<uint8_t>(i % 3 == 0 ? 4 : (i % 7 == 0 ? 3 : 1)), payload);
  }
  const uint8_t malformed[] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  bytes.insert(bytes.end(), malformed, malformed + sizeof(malformed));
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  int exit_code = -1;
  ASSERT_TRUE(viewer.Wait(20000, &exit_code)) << viewer.Output();
  EXPECT_EQ(exit_code, 0) << viewer.Output();
  EXPECT_NE(viewer.Output().find("malformed length prefix"), std::string::npos) << viewer.Output();

  // The broken key frames came back as key-frame requests: kind 16 carrying "1234" and 0.
  std::vector<uint8_t> back(4096);
  const ssize_t n = recv(fd, back.data(), back.size(), MSG_DONTWAIT);
  ASSERT_GE(n, 4 + 9 + 5);
  EXPECT_EQ(back[0], 14);
  EXPECT_EQ(back[4], 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&back[13]), 5), std::string("1234\0", 5));
  close(fd);
  close(listener);
  unlink(log.c_str());
}

}  // namespace
}  // namespace kse::testing
