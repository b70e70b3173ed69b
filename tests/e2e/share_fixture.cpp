/*
 * Runs a whole share on two virtual X displays, with the content and sender programs on one and
 * the viewer on the other. SetUp prepares the folder, the loopback address and the fixture's own X
 * connections, then starts the content. A test next starts a sender, waits for SenderReady, starts
 * a viewer and judges it with ViewerPsnr, which compares grabs of both displays. TearDown reads
 * the programs' output before it ends them and removes the folder.
 */
#include "share_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kse::testing {

void ShareFixture::SetUp() {
  ASSERT_TRUE(sender_display_.ok());
  ASSERT_TRUE(viewer_display_.ok());
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/kse-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  folder_ = dir;
  port_ = FreePort();
  address_ = "127.0.0.1:" + std::to_string(port_);
  viewer_x_ = XOpenDisplay(viewer_display_.display().c_str());
  sender_x_ = XOpenDisplay(sender_display_.display().c_str());
  ASSERT_NE(viewer_x_, nullptr);
  ASSERT_NE(sender_x_, nullptr);
  content_ = StartContent({"--geometry", "1280x720+0+0", "--still"}, "content.log");
}

void ShareFixture::TearDown() {
  // The programs under the sanitizers report to their own output: nothing may be there.
  for (const auto* p : {viewer_.get(), sender_.get()}) {
    // Null when the test never started that program, or when SetUp stopped early: GoogleTest runs
    // TearDown even then.
    if (p == nullptr)
      continue;
    const std::string out = p->Output();
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
  }
  viewer_.reset();
  sender_.reset();
  content_.reset();
  if (viewer_x_ != nullptr)
    XCloseDisplay(viewer_x_);
  if (sender_x_ != nullptr)
    XCloseDisplay(sender_x_);
  const std::string cmd = "rm -rf " + folder_;
  (void)system(cmd.c_str());
}

std::unique_ptr<Process> ShareFixture::StartContent(const std::vector<std::string>& args,
                                                    const std::string& log) {
  std::vector<std::string> argv = {KELO_CONTENT};
  argv.insert(argv.end(), args.begin(), args.end());
  // Counted before the process starts, or its new window could already be in the count.
  const int before = [&] {
    // Content windows are found by name; count the ones already there.
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(sender_x_, DefaultRootWindow(sender_x_), &root, &parent, &children, &n);
    if (children != nullptr)
      XFree(children);
    return static_cast<int>(n);
  }();
  auto p = std::make_unique<Process>(argv, sender_display_.display(), Path(log));
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; after a
  // time-out the process is still returned.
  EXPECT_TRUE(WaitFor(
      [&] {
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        XQueryTree(sender_x_, DefaultRootWindow(sender_x_), &root, &parent, &children, &n);
        if (children != nullptr)
          XFree(children);
        // The name alone would match a window of an earlier content program, so the count must
        // grow too: with 1 window before, it takes at least 2.
        return static_cast<int>(n) > before && FindWindowNamed(sender_x_, "kelo-content") != 0;
      },
      10000));
  return p;
}

std::unique_ptr<Process> ShareFixture::StartSender(const std::vector<std::string>& extra,
                                                   const std::string& log) {
  std::vector<std::string> argv = {KELO_SHARE, "--listen", address_, "--fps=10", "--stats", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(argv, sender_display_.display(), Path(log));
}

std::unique_ptr<Process> ShareFixture::StartViewer(const std::vector<std::string>& extra,
                                                   const std::string& log) {
  std::vector<std::string> argv = {KELO_VIEW, "--connect", address_, "--geometry", "800x600"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Process>(argv, viewer_display_.display(), Path(log));
}

bool ShareFixture::SenderReady(Process& sender) {
  return WaitFor([&] { return sender.Output().find("listening on") != std::string::npos; }, 15000);
}

double ShareFixture::ViewerPsnr(Process& viewer) {
  if (!WaitFor(
          [&] { return viewer.Output().find("kelo-view: picture 1280x720") != std::string::npos; },
          15000)) {
    // Below the 30 dB the tests ask for, so a missing picture fails their check.
    return 0;
  }
  double best = 0;
  // One grab serves every try because SetUp starts the content with --still.
  const Picture shared = Grab(sender_x_, DefaultRootWindow(sender_x_));
  // Painting follows the next frames; a few tries cover the first key frame's arrival.
  WaitFor(
      [&] {
        const Window w = FindWindowNamed(viewer_x_, "kelo-view");
        if (w == 0)
          return false;
        // Tries of 12, 25 and 34 return 34 and stop there; if none passes 30, the best of the 10
        // seconds is returned. A test that needs more than 30 must raise this limit as well.
        best = std::max(best, ScaledPsnr(shared, Grab(viewer_x_, w)));
        return best > 30;
      },
      10000);
  return best;
}

std::string ShareFixture::WriteSecret(const std::string& name, const std::string& content) {
  const std::string path = Path(name);
  // The mode counts only when the file is created; rewriting an existing name empties it but keeps
  // its old mode.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

}  // namespace kse::testing
