// The whole system as its users run it: kelo-content and kelo-share on one private X
// display, kelo-view on another, over TCP loopback. Each test gets its own displays, port
// and folder.
#pragma once

#include <gtest/gtest.h>

// Xlib after GoogleTest: its None and Bool macros clash with GoogleTest's names.
#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "process.h"
#include "testing/xvfb_server.h"

namespace kse::testing {

inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 720;

class ShareFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // kelo-content on the sender's display: a still picture over the whole screen, so that
  // what a viewer shows can be compared with it.
  std::unique_ptr<Process> StartContent(const std::vector<std::string>& args,
                                        const std::string& log);
  std::unique_ptr<Process> StartSender(const std::vector<std::string>& extra = {},
                                       const std::string& log = "share.log");
  std::unique_ptr<Process> StartViewer(const std::vector<std::string>& extra = {},
                                       const std::string& log = "view.log");
  // Waits until the sender listens (it prints its banner once the share runs).
  bool SenderReady(Process& sender);
  // PSNR of the viewer's window against the shared screen, once it shows a picture.
  double ViewerPsnr(Process& viewer);
  // A file of the folder with the content and mode 0600; its path.
  std::string WriteSecret(const std::string& name, const std::string& content);
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  XvfbServer sender_display_{kWidth, kHeight};
  XvfbServer viewer_display_{1024, 768};
  Display* sender_x_ = nullptr;
  Display* viewer_x_ = nullptr;
  std::string folder_;
  int port_ = 0;
  std::string address_;
  std::unique_ptr<Process> content_;
  std::unique_ptr<Process> sender_;
  std::unique_ptr<Process> viewer_;
};

}  // namespace kse::testing
