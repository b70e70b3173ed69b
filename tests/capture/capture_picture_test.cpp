// Formats and pictures of the capture manager against a private Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#include "capture_test_support.h"

namespace kse::capture_test {
namespace {

// Its three channels all differ, so swapped bytes would show: read the wrong way round it becomes
// 0x996633.
constexpr uint32_t kGrey = 0x336699;
constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kYellow = 0xFFFF00;

using CaptureFormatTest = CaptureFixture;

TEST_F(CaptureFormatTest, ReportsTheFormatBeforeTheFirstPicture) {
  // A fatal failure inside a helper only leaves that helper. The macro turns it into the end of
  // the test, which could not go on without a server.
  ASSERT_NO_FATAL_FAILURE(StartServer(320, 240));
  ASSERT_EQ(mgr_->Initialize(&recorder_, 24), 1);
  mgr_->CaptureScreen();  // not capturing yet: nothing
  EXPECT_EQ(recorder_.count(), 0u);
  ASSERT_EQ(mgr_->StartCapture(), 1);
  mgr_->CaptureScreen();
  mgr_->CaptureScreen();
  // TakeAll also empties the recorder, so each later count covers only what came after it.
  std::vector<Delivery> all = recorder_.TakeAll();
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(all[0].is_format);
  EXPECT_EQ(all[0].format.dwReserved, 0u);
  EXPECT_EQ(all[0].format.wWidth, 320);
  EXPECT_EQ(all[0].format.wHeight, 240);
  EXPECT_EQ(all[0].format.wBitCount, 24);
  EXPECT_EQ(all[0].format.wReserved, 0);
  // 320 pixels of 3 bytes make 960, already a multiple of 4, so the rows have no padding; times
  // 240 rows this is 230400.
  EXPECT_EQ(all[0].size, 230400);  // 960 bytes per row
  EXPECT_FALSE(all[1].is_format);
  EXPECT_FALSE(all[2].is_format);

  // Asked again, the same format comes again, ahead of the next picture.
  ASSERT_EQ(mgr_->RefreshFormat(), 1);
  EXPECT_EQ(recorder_.count(), 0u) << "reported by the next picture's thread, not here";
  mgr_->CaptureScreen();
  all = recorder_.TakeAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].is_format);
  EXPECT_EQ(all[0].format.wWidth, 320);
  EXPECT_EQ(all[0].size, 230400);
  EXPECT_FALSE(all[1].is_format);

  // A handler given by a later Initialize also gets the format before its first picture.
  Recorder second;
  // Called while capturing: the new handler replaces the old one and pictures go on without
  // another StartCapture.
  ASSERT_EQ(mgr_->Initialize(&second, 24), 1);
  mgr_->CaptureScreen();
  all = second.TakeAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].is_format);
  EXPECT_EQ(all[0].size, 230400);
  EXPECT_FALSE(all[1].is_format);
  EXPECT_EQ(recorder_.count(), 0u);
}

TEST_F(CaptureFormatTest, InitializeRefusesOtherDepthsAndANullHandler) {
  ASSERT_NO_FATAL_FAILURE(StartServer(64, 64));
  EXPECT_EQ(mgr_->Initialize(nullptr, 24), 0);
  // Besides common depths, 25 lies one past a valid value and -24 is a valid one with the sign
  // turned; neither may be rounded or converted into 24.
  for (int depth : {0, 8, 16, 25, -24}) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(mgr_->Initialize(&recorder_, depth), 0);
  }
  EXPECT_EQ(mgr_->StartCapture(), 0);  // never initialised
  EXPECT_EQ(recorder_.count(), 0u);
}

TEST_F(CaptureFormatTest, ScreenSizeChangeReportsTheNewFormatBeforeItsPicture) {
  ASSERT_NO_FATAL_FAILURE(StartServer(640, 480));
  screen_->AddWindow(0, 0, 640, 480, kGrey, kNoPid);
  // Placed at x 300 to 319 and y 100 to 119, so that it stays on the screen when that shrinks to
  // 400 by 300.
  screen_->AddWindow(300, 100, 20, 20, kRed, kNoPid);
  mgr_->SetShareDesktop(1);
  ASSERT_NO_FATAL_FAILURE(StartCapture());

  // The size is changed by a separate program on its own connection, so the manager has to notice
  // it by itself at the next picture.
  ASSERT_TRUE(SetScreenSize(server_->display(), 400, 300));
  mgr_->CaptureScreen();
  std::vector<Delivery> all = recorder_.TakeAll();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_TRUE(all[0].is_format);
  EXPECT_EQ(all[0].format.wWidth, 400);
  EXPECT_EQ(all[0].format.wHeight, 300);
  // 400 pixels take 1200 bytes, times 300 rows.
  EXPECT_EQ(all[0].size, 360000);
  ASSERT_FALSE(all[1].is_format);
  ASSERT_EQ(all[1].picture.size(), 360000u);
  EXPECT_EQ(PixelAt(all[1].picture, 400, 300, 24, 310, 110), kRed);
  // The last pixel of the new screen, in the first row of the buffer. A pitch or height left over
  // from the old size would miss it.
  EXPECT_EQ(PixelAt(all[1].picture, 400, 300, 24, 399, 299), kGrey);
  // Outside 400 by 300 but inside 640 by 480, so the answer has to follow the current size: 0
  // here, 1 once the screen has grown back.
  POINT outside = {500, 400};
  EXPECT_EQ(mgr_->IsPointShared(&outside), 0);

  // The same size again brings no new format; growing back does.
  mgr_->CaptureScreen();
  all = recorder_.TakeAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].is_format);

  ASSERT_TRUE(SetScreenSize(server_->display(), 640, 480));
  mgr_->CaptureScreen();
  all = recorder_.TakeAll();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_TRUE(all[0].is_format);
  EXPECT_EQ(all[0].format.wWidth, 640);
  EXPECT_EQ(all[0].format.wHeight, 480);
  EXPECT_EQ(all[0].size, 921600);
  EXPECT_EQ(all[1].picture.size(), 921600u);
  EXPECT_EQ(mgr_->IsPointShared(&outside), 1);
}

TEST_F(CaptureFormatTest, StopCaptureEndsDeliveryUntilTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartServer(64, 48));
  mgr_->SetShareDesktop(1);
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  mgr_->CaptureScreen();
  // Just the picture: the format is no longer in the recorder when the fixture's StartCapture
  // returns.
  EXPECT_EQ(recorder_.TakeAll().size(), 1u);

  mgr_->StopCapture();
  mgr_->CaptureScreen();
  mgr_->CaptureScreen();
  EXPECT_EQ(recorder_.count(), 0u);

  // A new start reports the format again before pictures resume.
  ASSERT_EQ(mgr_->StartCapture(), 1);
  mgr_->CaptureScreen();
  std::vector<Delivery> all = recorder_.TakeAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].is_format);
  EXPECT_EQ(all[0].format.wWidth, 64);
  EXPECT_FALSE(all[1].is_format);
}

TEST_F(CaptureFormatTest, WithoutADisplayEveryOperationFails) {
  struct Case {
    const char* display;  // null: DISPLAY unset
  };
  // Servers of this suite take the lowest free numbers, so this one is never running.
  for (const Case& c : {Case{nullptr}, Case{":64999"}}) {
    SCOPED_TRACE(c.display ? c.display : "unset");
    if (c.display) {
      setenv("DISPLAY", c.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    IScreenCaptureMgr* mgr = CreateScreenCaptureMgr();
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(mgr->Initialize(&recorder_, 24), 0);
    EXPECT_EQ(mgr->StartCapture(), 0);
    EXPECT_EQ(mgr->RefreshFormat(), 0);
    // With a screen, sharing the desktop would make (1, 1) a shared point. The 0 below therefore
    // comes from the missing display, not from the sharing settings.
    mgr->SetShareDesktop(1);
    mgr->CaptureScreen();
    POINT pt = {1, 1};
    EXPECT_EQ(mgr->IsPointShared(&pt), 0);
    EXPECT_EQ(recorder_.count(), 0u);
    // Each round needs a manager of its own, made after DISPLAY was changed, because a second
    // create would return the existing one.
    DestroyScreenCaptureMgr();
  }
}

TEST_F(CaptureFormatTest, LostDisplayStopsDeliveryWithoutEndingTheProcess) {
  ASSERT_NO_FATAL_FAILURE(StartServer(64, 48));
  screen_.reset();  // the test's own connection would end the process on the loss
  mgr_->SetShareDesktop(1);
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  mgr_->CaptureScreen();
  EXPECT_EQ(recorder_.TakeAll().size(), 1u);

  // The server goes while capture is running, so the manager meets the loss in the middle of its
  // work.
  server_.reset();
  // The first call runs into the broken connection, the second shows that later calls also return
  // without delivering.
  mgr_->CaptureScreen();
  mgr_->CaptureScreen();
  EXPECT_EQ(recorder_.count(), 0u);
  // StartCapture does not connect again by itself; it keeps failing until the Initialize below.
  EXPECT_EQ(mgr_->StartCapture(), 0);
  EXPECT_EQ(mgr_->RefreshFormat(), 0);
  POINT pt = {1, 1};
  EXPECT_EQ(mgr_->IsPointShared(&pt), 0);
  EXPECT_EQ(recorder_.count(), 0u);

  // Initialize opens a new connection: with a server there again, capture resumes.
  kse::testing::XvfbServer next(80, 40);
  ASSERT_TRUE(next.ok());
  // The new server picks its own display number, so DISPLAY must name it before Initialize opens
  // the connection.
  next.ExportDisplay();
  ASSERT_EQ(mgr_->Initialize(&recorder_, 24), 1);
  ASSERT_EQ(mgr_->StartCapture(), 1);
  mgr_->CaptureScreen();
  std::vector<Delivery> all = recorder_.TakeAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].format.wWidth, 80);
  // 80 pixels of 3 bytes times 40 rows.
  EXPECT_EQ(all[1].picture.size(), 9600u);  // 240 bytes per row
  DestroyScreenCaptureMgr();  // before the new server goes
}

// A server that stops answering (SIGSTOP) keeps the connection open: a capture waits for it
// until the manager gives up on it.
TEST_F(CaptureFormatTest, AbandonDisplayEndsAWaitForAStoppedServer) {
  ASSERT_NO_FATAL_FAILURE(StartServer(64, 48));
  mgr_->SetShareDesktop(1);
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  server_->Stop();
  auto capture = std::async(std::launch::async, [&] { mgr_->CaptureScreen(); });
  ASSERT_TRUE(server_->WaitForUnreadRequest(5000));
  mgr_->AbandonDisplay();
  EXPECT_EQ(capture.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "CaptureScreen still waits for the stopped server";
  server_->Continue();
  capture.wait();
  EXPECT_EQ(recorder_.count(), 0u) << "nothing is delivered from a given-up display";
  EXPECT_EQ(mgr_->StartCapture(), 0);
  POINT pt = {1, 1};
  EXPECT_EQ(mgr_->IsPointShared(&pt), 0);
  // Initialize opens a new connection to the server, which answers again.
  ASSERT_EQ(mgr_->Initialize(&recorder_, 24), 1);
  ASSERT_EQ(mgr_->StartCapture(), 1);
  mgr_->CaptureScreen();
  EXPECT_EQ(recorder_.TakeAll().size(), 2u);
}

TEST_F(CaptureFormatTest, DestroyGivesUpOnAStoppedServer) {
  ASSERT_NO_FATAL_FAILURE(StartServer(64, 48));
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  mgr_->CaptureScreen();
  server_->Stop();
  // Closing waits at most a second for the server; the rest is room for a busy machine.
  auto destroy = std::async(std::launch::async, [] { DestroyScreenCaptureMgr(); });
  EXPECT_EQ(destroy.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "DestroyScreenCaptureMgr still waits for the stopped server";
  server_->Continue();
  destroy.wait();
}

TEST_F(CaptureFormatTest, OneManagerPerProcess) {
  ASSERT_NO_FATAL_FAILURE(StartServer(32, 32));
  EXPECT_EQ(CreateScreenCaptureMgr(), mgr_);
  DestroyScreenCaptureMgr();
  // Kept apart from mgr_, which still holds the address of the destroyed manager.
  IScreenCaptureMgr* again = CreateScreenCaptureMgr();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Initialize(&recorder_, 24), 1);
  EXPECT_EQ(again->StartCapture(), 1);
  // No picture was asked for, so this one delivery is the format, reported by StartCapture itself.
  // RefreshFormat differs: it leaves the report to the next picture.
  EXPECT_EQ(recorder_.count(), 1u);
}

// Picture content for both depths, with and without MIT-SHM.
struct ContentCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  int bit_count;
  // Extra arguments for the server. "-extension MIT-SHM" switches the shared memory extension off,
  // so the manager has to fetch its pictures without it.
  const char* server_args;
};

class CapturePictureTest : public CaptureFixture,
                           public ::testing::WithParamInterface<ContentCase> {};

TEST_P(CapturePictureTest, PictureShowsTheWindowsBottomRowFirst) {
  const ContentCase& param = GetParam();
  constexpr int kW = 320, kH = 240;
  ASSERT_NO_FATAL_FAILURE(StartServer(kW, kH, param.server_args));
  // Each new window is raised to the top, so the one that fills the screen must come first or it
  // would hide the others.
  screen_->AddWindow(0, 0, kW, kH, kGrey, kNoPid);
  screen_->AddWindow(10, 20, 50, 30, kRed, kNoPid);
  screen_->AddWindow(200, 150, 40, 40, kBlue, kNoPid);
  screen_->AddWindow(0, 0, 4, 4, kGreen, kNoPid);           // top left corner
  screen_->AddWindow(0, kH - 4, 4, 4, kYellow, kNoPid);     // bottom left corner
  mgr_->SetShareDesktop(1);
  ASSERT_NO_FATAL_FAILURE(StartCapture(param.bit_count));
  const std::vector<uint8_t> picture = Capture();
  const int pitch = DibPitch(kW, param.bit_count);
  // 960 bytes per row at 24 bits and 1280 at 32, so 230400 or 307200 bytes in all.
  ASSERT_EQ(picture.size(), static_cast<size_t>(pitch) * kH);

  // The first bytes are the bottom row: yellow, stored B, G, R.
  EXPECT_EQ(picture[0], 0x00);
  EXPECT_EQ(picture[1], 0xFF);
  EXPECT_EQ(picture[2], 0xFF);
  // The last row of the buffer is the top of the screen: green.
  const size_t top = static_cast<size_t>(kH - 1) * pitch;
  EXPECT_EQ(picture[top + 0], 0x00);
  EXPECT_EQ(picture[top + 1], 0xFF);
  EXPECT_EQ(picture[top + 2], 0x00);

  struct Point {
    int x, y;
    uint32_t rgb;
  };
  // The points come in pairs across the edges. Red covers x 10 to 59 and y 20 to 49, so (59, 49)
  // is red while (60, 49), (59, 50) and (9, 20) are grey; a picture shifted by one pixel either
  // way fails.
  for (const Point& p : {Point{10, 20, kRed}, Point{59, 49, kRed}, Point{60, 49, kGrey},
                         Point{59, 50, kGrey}, Point{9, 20, kGrey}, Point{200, 150, kBlue},
                         Point{239, 189, kBlue}, Point{240, 189, kGrey},
                         Point{kW - 1, kH - 1, kGrey}, Point{3, kH - 1, kYellow},
                         Point{4, kH - 1, kGrey}, Point{3, 3, kGreen}}) {
    SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
    EXPECT_EQ(PixelAt(picture, kW, kH, param.bit_count, p.x, p.y), p.rgb);
  }
}

// Each depth runs with and without shared memory, and all four must give the same pixels.
INSTANTIATE_TEST_SUITE_P(
    Depths, CapturePictureTest,
    ::testing::Values(ContentCase{"Rgb24Shm", 24, ""}, ContentCase{"Bgrx32Shm", 32, ""},
                      ContentCase{"Rgb24NoShm", 24, "-extension MIT-SHM"},
                      ContentCase{"Bgrx32NoShm", 32, "-extension MIT-SHM"}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return info.param.name; });

TEST_F(CaptureFormatTest, Width1366GivesPaddedRowsWithZeroPadding) {
  // A width whose 24-bit rows do not end on a multiple of 4: 1366 * 3 = 4098, padded to 4100, and
  // 4100 * 768 = 3148800.
  constexpr int kW = 1366, kH = 768;
  ASSERT_NO_FATAL_FAILURE(StartServer(kW, kH));
  screen_->AddWindow(0, 0, kW, kH, kGrey, kNoPid);
  screen_->AddWindow(kW - 2, 0, 2, kH, kRed, kNoPid);  // the last two columns
  mgr_->SetShareDesktop(1);
  // Starts by hand instead of through the fixture's StartCapture, because the test wants to see
  // the format itself.
  ASSERT_EQ(mgr_->Initialize(&recorder_, 24), 1);
  ASSERT_EQ(mgr_->StartCapture(), 1);
  std::vector<Delivery> all = recorder_.TakeAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].format.wWidth, 1366);
  EXPECT_EQ(all[0].size, 3148800);  // 4100 bytes per row: 4098 and two bytes of padding

  const std::vector<uint8_t> picture = Capture();
  ASSERT_EQ(picture.size(), 3148800u);
  // All screen rows look alike, so the row order does not matter here. Rows packed without padding
  // would drift by two bytes each, which checking every row brings out.
  for (int row = 0; row < kH; ++row) {
    const size_t base = static_cast<size_t>(row) * 4100;
    // Column 1365 (bytes 4095..4097) is red, column 1363 grey, the padding is 0.
    ASSERT_EQ(picture[base + 4095], 0x00) << row;
    ASSERT_EQ(picture[base + 4097], 0xFF) << row;
    // Byte 4089 is 1363 * 3, the blue byte of the last grey column but one.
    ASSERT_EQ(picture[base + 4089], 0x99) << row;
    ASSERT_EQ(picture[base + 4098], 0x00) << row;
    ASSERT_EQ(picture[base + 4099], 0x00) << row;
  }
}

}  // namespace
}  // namespace kse::capture_test
