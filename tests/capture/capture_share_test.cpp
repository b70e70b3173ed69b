// Desktop and process sharing, the cursor, and calls from several threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "capture_test_support.h"

// After GoogleTest, whose names its macros would clash with.
#include <X11/Xlib.h>

namespace kse::capture_test {
namespace {

// What the picture holds wherever the screen is not shared.
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kGrey = 0x336699;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;
// Used for the cursor alone, so a magenta pixel cannot come from a window.
constexpr uint32_t kMagenta = 0xFF00FF;
constexpr int kW = 320, kH = 240;

using CaptureShareTest = CaptureFixture;

TEST_F(CaptureShareTest, OnlyTheAddedProcessesWindowsAreVisibleAndShared) {
  ASSERT_NO_FATAL_FAILURE(StartServer(kW, kH));
  // The process numbers are only values put into the window property; no process with such a
  // number has to exist. Later windows lie above earlier ones.
  screen_->AddWindow(0, 0, kW, kH, kGrey, 999);          // a desktop window of another process
  screen_->AddWindow(20, 20, 100, 80, kRed, 1111);       // A
  screen_->AddWindow(80, 60, 100, 80, kGreen, 2222);     // B, above A
  screen_->AddWindow(250, 150, 40, 40, kBlue, 1111);     // C, A's process again
  ASSERT_EQ(mgr_->Initialize(&recorder_, 24), 1);
  mgr_->AddShareProcess(1111);
  // The single RemoveShareProcess in the last mode must undo both calls.
  mgr_->AddShareProcess(1111);  // twice is once
  mgr_->SetShareDesktop(0);
  ASSERT_EQ(mgr_->StartCapture(), 1);

  struct Case {
    const char* where;
    int x, y;
    uint32_t screen_rgb;
    bool in_shared_window;  // the topmost window there belongs to 1111
  };
  const Case cases[] = {
      {"A alone", 30, 30, kRed, true},
      {"A's last pixel left of B", 79, 99, kRed, true},
      {"A under B", 90, 70, kGreen, false},
      {"B alone", 170, 130, kGreen, false},
      {"desktop window", 200, 20, kGrey, false},
      {"C", 289, 189, kBlue, true},
  };
  struct Mode {
    const char* name;
    int share_desktop;
    bool process_added;
  };
  // The order matters. 1111 stays added in the desktop mode, which must show everything all the
  // same, and is gone for good in the last one.
  for (const Mode& mode : {Mode{"processes", 0, true}, Mode{"desktop", 1, true},
                           Mode{"processes, removed again", 0, false}}) {
    SCOPED_TRACE(mode.name);
    mgr_->SetShareDesktop(mode.share_desktop);
    if (!mode.process_added) mgr_->RemoveShareProcess(1111);
    const std::vector<uint8_t> picture = Capture();
    ASSERT_EQ(picture.size(), static_cast<size_t>(DibPitch(kW, 24)) * kH);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.where);
      // Without the desktop, the topmost window decides. A covers x 20 to 119 and B begins at x
      // 80, so (90, 70) is black when only A's process is shared: neither B's green nor the hidden
      // red may appear.
      const bool visible = mode.share_desktop || (mode.process_added && c.in_shared_window);
      EXPECT_EQ(PixelAt(picture, kW, kH, 24, c.x, c.y), visible ? c.screen_rgb : kBlack);
      POINT pt = {c.x, c.y};
      EXPECT_EQ(mgr_->IsPointShared(&pt) != 0, visible);
    }
    // One pixel outside each of three edges: the last column is 319 and the last row 239. These
    // are not shared even when the desktop is.
    for (POINT off : {POINT{-1, 5}, POINT{kW, 0}, POINT{0, kH}}) {
      EXPECT_EQ(mgr_->IsPointShared(&off), 0);
    }
  }
  EXPECT_EQ(mgr_->IsPointShared(nullptr), 0);
}

TEST_F(CaptureShareTest, FindsTheProcessBelowAFrameWindow) {
  ASSERT_NO_FATAL_FAILURE(StartServer(kW, kH));
  // A frame as a window manager makes it: no properties of its own, the client inside
  // (below a decoration parent) carries WM_STATE and _NET_WM_PID.
  Window frame = screen_->AddWindow(10, 10, 120, 100, kGrey, kNoPid);
  Window decoration = screen_->AddWindow(0, 0, 120, 100, kGrey, kNoPid, frame);
  // Positions count from the parent, so the client begins at (20, 30) on the screen and ends at
  // (119, 99).
  Window client = screen_->AddWindow(10, 20, 100, 70, kRed, 3333, decoration);
  screen_->SetWmState(client);
  ASSERT_EQ(mgr_->Initialize(&recorder_, 24), 1);
  mgr_->AddShareProcess(3333);
  mgr_->SetShareDesktop(0);
  ASSERT_EQ(mgr_->StartCapture(), 1);
  const std::vector<uint8_t> picture = Capture();
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 50, 50), kRed);    // the client
  // (12, 12) lies in the frame but outside the client: finding the process inside shares the whole
  // top-level window.
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 12, 12), kGrey);   // the frame goes with it
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 200, 200), kBlack);
  POINT in_frame = {12, 12};
  EXPECT_NE(mgr_->IsPointShared(&in_frame), 0);
}

// A window without _NET_WM_PID made by a child process: the server knows its pid.
class ChildWindow {
 public:
  // Two pipes join the processes. The child writes one byte to ready_ once its window is mapped,
  // then waits on quit_ until the parent closes it. The constructor waits up to 20 seconds for
  // that byte.
  ChildWindow(const std::string& display_name, int x, int y, int size, uint32_t rgb) {
    if (pipe(ready_) != 0 || pipe(quit_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready_[0]);
      // The child must drop its own copy of the write end, or its read below would never see the
      // end of the pipe.
      close(quit_[1]);
      // Connects after the fork, so the server sees the child as the client that owns the window.
      // A connection taken over from the parent would count as the parent's.
      TestScreen screen(display_name);
      if (screen.ok()) {
        screen.AddWindow(x, y, size, size, rgb, kNoPid);
        char c = 'r';
        if (write(ready_[1], &c, 1) != 1) _exit(1);
      }
      char c;
      // Blocks until the parent closes its end, which gives 0; an interrupted read gives -1 and is
      // repeated. The window lives as long as this wait does.
      while (read(quit_[0], &c, 1) < 0) {
      }
      // Leaves without the exit handlers and destructors copied from the test process.
      _exit(0);
    }
    // With this end closed, a child that dies before writing ends the poll at once: the read then
    // returns 0 and ok() is false.
    close(ready_[1]);
    close(quit_[0]);
    pollfd p = {ready_[0], POLLIN, 0};
    char c;
    ready_ok_ = poll(&p, 1, 20000) == 1 && read(ready_[0], &c, 1) == 1;
  }
  ~ChildWindow() {
    if (pid_ <= 0) return;
    // This tells the child to end, so it must come before waitpid, or both would wait for each
    // other.
    close(quit_[1]);
    int status;
    waitpid(pid_, &status, 0);
    close(ready_[0]);
  }
  bool ok() const { return pid_ > 0 && ready_ok_; }
  pid_t pid() const { return pid_; }

 private:
  int ready_[2] = {-1, -1};
  int quit_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ready_ok_ = false;
};

TEST_F(CaptureShareTest, WindowsWithoutThePropertyAreMatchedByTheirClientsPid) {
  ASSERT_NO_FATAL_FAILURE(StartServer(kW, kH));
  ChildWindow child(server_->display(), 20, 20, 50, kRed);
  ASSERT_TRUE(child.ok());
  screen_->AddWindow(150, 100, 50, 50, kBlue, kNoPid);  // made by this process
  ASSERT_EQ(mgr_->Initialize(&recorder_, 24), 1);
  mgr_->SetShareDesktop(0);
  ASSERT_EQ(mgr_->StartCapture(), 1);

  struct Case {
    const char* shared;
    pid_t pid;
    bool child_visible;
    bool own_visible;
  };
  for (const Case& c : {Case{"child", child.pid(), true, false},
                        Case{"this process", getpid(), false, true}}) {
    SCOPED_TRACE(c.shared);
    // Both are removed first, so that just the process of this case is shared. In the first round
    // neither is in the list, and removing them must change nothing.
    mgr_->RemoveShareProcess(child.pid());
    mgr_->RemoveShareProcess(getpid());
    mgr_->AddShareProcess(c.pid);
    const std::vector<uint8_t> picture = Capture();
    EXPECT_EQ(PixelAt(picture, kW, kH, 24, 40, 40), c.child_visible ? kRed : kBlack);
    EXPECT_EQ(PixelAt(picture, kW, kH, 24, 170, 120), c.own_visible ? kBlue : kBlack);
    POINT in_child = {40, 40}, in_own = {170, 120};
    EXPECT_EQ(mgr_->IsPointShared(&in_child) != 0, c.child_visible);
    EXPECT_EQ(mgr_->IsPointShared(&in_own) != 0, c.own_visible);
  }
}

TEST_F(CaptureShareTest, DrawsTheCursorWhereThePointerIs) {
  ASSERT_NO_FATAL_FAILURE(StartServer(kW, kH));
  Window desktop = screen_->AddWindow(0, 0, kW, kH, kGrey, 999);
  // Both windows are children of the root, so neither takes over the other's cursor and each needs
  // its own.
  screen_->SetSolidCursor(desktop, 8, 8, kMagenta);
  Window shared = screen_->AddWindow(200, 0, 120, 120, kGreen, 4444);
  screen_->SetSolidCursor(shared, 8, 8, kMagenta);
  mgr_->SetShareDesktop(1);
  ASSERT_NO_FATAL_FAILURE(StartCapture());

  screen_->WarpPointer(100, 100);
  std::vector<uint8_t> picture = Capture();
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 100, 100), kMagenta);  // the hotspot
  // The hot spot is the cursor's top left corner, so at (100, 100) it covers 100 to 107 both ways
  // and (108, 107) is already the window.
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 107, 107), kMagenta);
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 108, 107), kGrey);
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 99, 100), kGrey);

  // It follows the pointer, and half outside the screen it is cut.
  screen_->WarpPointer(kW - 4, 150);
  picture = Capture();
  // The earlier cursor has left no trace in the new picture.
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 100, 100), kGrey);
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, kW - 4, 150), kMagenta);
  // At x 316 the cursor would reach to 323; the screen ends at 319, which is still drawn.
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, kW - 1, 157), kMagenta);
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, kW - 5, 150), kGrey);

  // Sharing one process: over its window the cursor shows, elsewhere all is black.
  mgr_->AddShareProcess(4444);
  mgr_->SetShareDesktop(0);
  screen_->WarpPointer(250, 50);
  picture = Capture();
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 250, 50), kMagenta);
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 258, 50), kGreen);
  screen_->WarpPointer(50, 50);
  picture = Capture();
  // Over a window that is not shared the cursor is left out too, rather than drawn on black.
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 50, 50), kBlack);
  EXPECT_EQ(PixelAt(picture, kW, kH, 24, 250, 50), kGreen);
}

// Errors of other connections reach the handler installed before the manager's, and the
// manager's own errors (windows vanishing while it reads the tree) never do.
std::mutex g_seen_mutex;
std::vector<Display*> g_seen_displays;
// Locked because Xlib calls the handler on whichever thread meets the error. Returning lets the
// program go on, where Xlib's default handler would end it.
int RecordError(Display* dpy, XErrorEvent*) {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen_displays.push_back(dpy);
  return 0;
}

TEST_F(CaptureShareTest, HostThreadsMayCallWhileCapturingAndErrorsStayWithTheirConnection) {
  ASSERT_NO_FATAL_FAILURE(StartServer(kW, kH));
  // Must come before Initialize, so that this is the handler the manager finds already installed.
  XErrorHandler before = XSetErrorHandler(RecordError);
  screen_->AddWindow(0, 0, kW, kH, kGrey, 999);
  ASSERT_EQ(mgr_->Initialize(&recorder_, 24), 1);
  mgr_->AddShareProcess(5555);
  mgr_->SetShareDesktop(0);
  ASSERT_EQ(mgr_->StartCapture(), 1);
  recorder_.TakeAll();

  // An error on the test's own connection goes to the test's handler.
  XWindowAttributes attrs;
  // No window has this number, so the server answers with an error, which Xlib hands to the
  // handler.
  XGetWindowAttributes(screen_->dpy(), 0x7FFFFFF, &attrs);
  XSync(screen_->dpy(), False);
  {
    // The inner block releases the mutex before the threads start; otherwise RecordError would
    // block there.
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    ASSERT_EQ(g_seen_displays.size(), 1u);
  }

  constexpr int kPictures = 30;
  std::atomic<bool> done{false};
  // A fixed number of pictures bounds the test: when they are done, the flag stops the two other
  // threads.
  std::thread capturer([&] {
    for (int i = 0; i < kPictures; ++i) mgr_->CaptureScreen();
    done = true;
  });
  std::thread host([&] {
    int n = 0;
    while (!done) {
      POINT pt = {n % kW, (n * 7) % kH};
      // Only 6000 to 6004 are added and removed, with the removal two steps ahead: n = 3 adds 6003
      // and removes 6000. 5555 stays shared throughout.
      mgr_->AddShareProcess(6000 + n % 5);
      (void)mgr_->IsPointShared(&pt);
      mgr_->RemoveShareProcess(6000 + (n + 2) % 5);
      mgr_->SetShareDesktop(n % 3 == 0);
      ++n;
    }
  });
  // Windows of the shared process come and go under the capture's feet.
  std::string display = server_->display();
  std::thread churn([&] {
    // Its own connection, so that this thread shares no Display with the others.
    TestScreen churner(display);
    if (!churner.ok()) return;
    while (!done) {
      Window w = churner.AddWindow(40, 40, 60, 60, kRed, 5555);
      XDestroyWindow(churner.dpy(), w);
      XFlush(churner.dpy());
    }
  });
  capturer.join();
  host.join();
  churn.join();
  XSetErrorHandler(before);

  std::vector<Delivery> all = recorder_.TakeAll();
  // Each call delivered exactly one picture, though windows vanished meanwhile, and with the
  // screen size unchanged no format came between.
  ASSERT_EQ(all.size(), static_cast<size_t>(kPictures));
  for (const Delivery& d : all) {
    EXPECT_FALSE(d.is_format);
    EXPECT_EQ(d.picture.size(), static_cast<size_t>(DibPitch(kW, 24)) * kH);
  }
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  for (Display* d : g_seen_displays) EXPECT_EQ(d, screen_->dpy());
}

}  // namespace
}  // namespace kse::capture_test
