// The demo programs as users run them: sharing and viewing, their options and first
// failures, and a viewer that meets a sender talking nonsense.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "share_fixture.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kse::testing {
namespace {

using ShareAndView = ShareFixture;

// Each step here leans on the one before: the sender must report ready before the viewer connects,
// and the logs are streamed into the failure messages because both programs write only to their
// files.
TEST_F(ShareAndView, ViewerShowsTheSharedScreen) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  viewer_ = StartViewer();
  // As peak signal-to-noise ratio over 8-bit values, 30 dB stands for a mean squared error of
  // about 65 (65025 / 1000), which leaves room for lossy video and scaling but not for a blank or
  // wrong picture.
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output() << sender_->Output();
  // The window carries the names that window managers and tools look for.
  const Window w = FindWindowNamed(viewer_x_, "kelo-view");
  XClassHint hint = {};
  // Xlib allocates both strings of the hint and the caller frees them. The assertion ends the test
  // on failure, so the comparisons below never see the null pointers of the empty hint.
  ASSERT_TRUE(XGetClassHint(viewer_x_, w, &hint));
  EXPECT_STREQ(hint.res_name, "kelo-view");
  EXPECT_STREQ(hint.res_class, "Kelo-view");
  XFree(hint.res_name);
  XFree(hint.res_class);
  // A clean stop on both sides; the viewer counts the frames it showed.
  EXPECT_EQ(viewer_->Stop(), 0) << viewer_->Output();
  // Stop has waited for the exit, so the log is complete and holds the closing summary.
  EXPECT_NE(viewer_->Output().find("frames shown of"), std::string::npos) << viewer_->Output();
  EXPECT_EQ(viewer_->Output().find("frames shown of 0 received"), std::string::npos);
  // The space before the 0 matters: without it, a summary such as "10 frames shown" would match
  // too and fail a good run.
  EXPECT_EQ(viewer_->Output().find(" 0 frames shown"), std::string::npos) << viewer_->Output();
  EXPECT_EQ(sender_->Stop(), 0) << sender_->Output();
}

// Every program started here gets a log name of its own. Process truncates its output file on
// opening, so a reused name would wipe what the earlier run wrote.
TEST_F(ShareAndView, LateAndRestartedViewersRecover) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the sender waits for a first viewer
  viewer_ = StartViewer({}, "view1.log");
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();

  // SIGKILL cannot be handled, so the viewer runs no shutdown code and the sender learns of the
  // loss only from the connection.
  viewer_->Kill();  // gone without a goodbye
  viewer_ = StartViewer({}, "view2.log");
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output() << sender_->Output();
  viewer_->Stop();

  // A restarted sender serves a new viewer on the same port, found by a host name that
  // also names ::1, where nobody listens.
  EXPECT_EQ(sender_->Stop(), 0);
  sender_ = StartSender({}, "share2.log");
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  viewer_ = std::make_unique<Process>(
      std::vector<std::string>{KELO_VIEW, "--connect", "localhost:" + std::to_string(port_),
                               "--geometry", "800x600"},
      viewer_display_.display(), Path("view3.log"));
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();
}

TEST_F(ShareAndView, Ipv6LoopbackCarriesTheShare) {
  // The probe binds ::1 with port 0, which lets the kernel pick any port, so only the address
  // itself is tested. A kernel without IPv6 fails at socket or at bind, and both count as no
  // loopback.
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa = {};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool has_ipv6 =
      probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  // Closed before the skip below, because GTEST_SKIP returns from the test.
  if (probe >= 0)
    close(probe);
  if (!has_ipv6)
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  // The brackets keep the colons of the address apart from the one before the port; the programs
  // refuse the form without them, as the case "::1:7788" further down shows.
  const std::string address = "[::1]:" + std::to_string(port_);
  sender_ = std::make_unique<Process>(std::vector<std::string>{KELO_SHARE, "--listen", address},
                                      sender_display_.display(), Path("share.log"));
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  viewer_ = std::make_unique<Process>(
      std::vector<std::string>{KELO_VIEW, "--connect", address, "--geometry", "800x600"},
      viewer_display_.display(), Path("view.log"));
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output() << sender_->Output();
}

TEST_F(ShareAndView, GarbageOnTheConnectionClosesItWithoutHarm) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();

  // A peer that sends a malformed length prefix is dropped; the sender goes on.
  RawPeer peer(port_);
  ASSERT_TRUE(peer.connected());
  // Read as a little-endian number the first four bytes are 0x7FFFFFFF, a message of 2147483647
  // bytes, of which only four more follow. The sender has to judge the prefix itself and not wait
  // for the rest.
  ASSERT_TRUE(peer.Send({0xFF, 0xFF, 0xFF, 0x7F, 'j', 'u', 'n', 'k'}));
  EXPECT_TRUE(WaitFor(
      [&] { return sender_->Output().find("malformed length prefix") != std::string::npos; },
      10000))
      << sender_->Output();
  int exit_code = 0;
  // Wait returns false while the process still runs, so false is the good result: 200 ms after the
  // bad prefix the sender is alive.
  EXPECT_FALSE(sender_->Wait(200, &exit_code)) << "the sender ended: " << sender_->Output();
  viewer_ = StartViewer();
  EXPECT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();
}

TEST_F(ShareAndView, ScreenshotIsACompressedPngOfTheWindow) {
  sender_ = StartSender();
  ASSERT_TRUE(SenderReady(*sender_)) << sender_->Output();
  viewer_ = StartViewer({"--screenshot", Path("shot.png")});
  ASSERT_GT(ViewerPsnr(*viewer_), 30.0) << viewer_->Output();
  // Taken while the viewer runs, since its window goes away with it. The file is read only after
  // Stop, when the process has exited and can write no more.
  const Picture window = Grab(viewer_x_, FindWindowNamed(viewer_x_, "kelo-view"));
  ASSERT_EQ(viewer_->Stop(), 0) << viewer_->Output();

  // Read back by libpng's own reader: the picture of the window, deflated.
  Picture shot;
  ASSERT_TRUE(ReadPng(Path("shot.png"), &shot));
  // The sizes are compared first because ScaledPsnr scales one picture to the size of the other
  // and would hide a difference.
  ASSERT_EQ(shot.width, window.width);
  ASSERT_EQ(shot.height, window.height);
  // Both pictures should be of the same window without lossy coding between them, so the bar is
  // far higher than for the video: 45 dB is a mean squared error of about 2.
  EXPECT_GT(ScaledPsnr(window, shot), 45.0);
  // The yardstick is three bytes a pixel: a window of 800 x 600 makes 1440000 bytes raw, so its
  // file must stay under 360000. FileSize gives -1 for a missing file, which would pass, but
  // ReadPng has already opened it.
  const off_t raw = static_cast<off_t>(shot.width) * shot.height * 3;
  EXPECT_LT(FileSize(Path("shot.png")), raw / 4) << "not compressed";
}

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
  const std::string open_secret = folder + "/open-secret";
  const std::string short_secret = folder + "/short-secret";
  (void)system(
      ("printf 0123456789abcdef > " + open_secret + " && chmod 644 " + open_secret).c_str());
  (void)system(("printf 0123456789 > " + short_secret + " && chmod 600 " + short_secret).c_str());
  // Names a program may not read from (a FIFO without a writer would hold a reader that
  // waits for one) or write to (an existing file, a link that names another file).
  const std::string fifo = folder + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string existing_mp4 = folder + "/existing.mp4", existing_png = folder + "/old.png";
  const std::string elsewhere = folder + "/elsewhere", link = folder + "/link.mp4";
  (void)system(("printf keep > " + existing_mp4 + " && printf keep > " + existing_png +
                " && printf other > " + elsewhere)
                   .c_str());
  ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
  const std::string publish = "127.0.0.1:" + std::to_string(FreePort());

  struct Case {
    std::vector<std::string> argv;
    std::string display;
    std::string line;
    int exit_code;
  } cases[] = {
      {{KELO_SHARE, "--listen", busy}, display.display(), "kelo-share: port in use: " + busy, 1},
      {{KELO_VIEW, "--connect", refused},
       display.display(),
       "kelo-view: connection refused: " + refused,
       1},
      {{KELO_SHARE}, ":4999", "kelo-share: no display: cannot open :4999", 1},
      {{KELO_VIEW}, ":4999", "kelo-view: no display: cannot open :4999", 1},
      {{KELO_SHARE, "--listen", refused, "--library", "/nonexistent/libKeloScreenEncode.so.1"},
       display.display(),
       "kelo-share: cannot load libKeloScreenEncode: /nonexistent/libKeloScreenEncode.so.1",
       1},
      {{KELO_SHARE, "--listen", "0.0.0.0:" + std::to_string(FreePort())},
       display.display(),
       "can be reached from other machines: give --secret-file FILE",
       1},
      {{KELO_SHARE, "--secret-file", open_secret},
       display.display(),
       "kelo-share: the secret file " + open_secret + " is open to other users",
       1},
      {{KELO_VIEW, "--secret-file", short_secret},
       display.display(),
       "kelo-view: the secret in " + short_secret + " must be 16 to 4096 bytes long",
       1},
      {{KELO_VIEW, "--record", folder + "/x.avi"},
       display.display(),
       "kelo-view: --record writes MP4: the file name must end in .mp4",
       1},
      {{KELO_SHARE, "--listen", refused, "--secret-file", folder},
       display.display(),
       "kelo-share: the secret file " + folder + " is a directory, not a regular file",
       1},
      {{KELO_VIEW, "--connect", refused, "--secret-file", fifo},
       display.display(),
       "kelo-view: the secret file " + fifo + " is a FIFO, not a regular file",
       1},
      {{KELO_SHARE, "--listen", refused, "--publish", publish, "--publish-key", "/dev/zero"},
       display.display(),
       "kelo-share: --publish " + publish +
           ": the secret file /dev/zero is a character device, not a regular file",
       1},
      {{KELO_VIEW, "--connect", refused, "--record", existing_mp4},
       display.display(),
       "kelo-view: the recording " + existing_mp4 + " exists (give --replace to replace it)",
       1},
      {{KELO_VIEW, "--connect", refused, "--screenshot", existing_png},
       display.display(),
       "kelo-view: the screenshot " + existing_png + " exists (give --replace to replace it)",
       1},
      {{KELO_VIEW, "--connect", refused, "--record", link, "--replace"},
       display.display(),
       "kelo-view: the recording " + link + " is a symbolic link: nothing is written through it",
       1},
      {{KELO_SHARE, "--fps", "0"}, display.display(), "kelo-share: --fps takes 1 to 60", 2},
      {{KELO_SHARE, "--fps=1e1"}, display.display(), "kelo-share: --fps takes 1 to 60", 2},
      {{KELO_SHARE, "--stats", "2x"}, display.display(), "kelo-share: --stats takes 1 to 3600", 2},
      {{KELO_SHARE, "--fps"}, display.display(), "kelo-share: --fps needs a value", 2},
      {{KELO_SHARE, "--listen", "::1:7788"},
       display.display(),
       "kelo-share: address '::1:7788' is not HOST:PORT (IPv6 in brackets: [::1]:7788)",
       1},
      {{KELO_VIEW, "--seconds", "5abc"},
       display.display(),
       "kelo-view: --seconds takes a number from 0.1 to 86400",
       2},
      {{KELO_VIEW, "--geometry", "100x100+0+0junk"},
       display.display(),
       "kelo-view: --geometry takes WxH, WxH+X+Y or +X+Y, sizes 64 to 8192",
       2},
      {{KELO_VIEW, "--bogus"},
       display.display(),
       "kelo-view: unknown option --bogus (see --help)",
       2},
      {{KELO_VIEW, "stray"},
       display.display(),
       "kelo-view: unexpected argument stray (see --help)",
       2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Process p(c.argv, c.display, folder + "/out" + std::to_string(n++) + ".log");
    int exit_code = 0;
    ASSERT_TRUE(p.Wait(20000, &exit_code)) << p.Output();
    EXPECT_EQ(exit_code, c.exit_code);
    const std::string out = p.Output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  // The files that were refused are as they were.
  EXPECT_EQ(ReadFile(existing_mp4), "keep");
  EXPECT_EQ(ReadFile(existing_png), "keep");
  EXPECT_EQ(ReadFile(elsewhere), "other");
  close(holder);
  const std::string cmd = "rm -rf " + folder;
  (void)system(cmd.c_str());
}

TEST(HostPrograms, HelpAndVersionDescribeThePrograms) {
  const std::string log = "/tmp/kse-help-" + std::to_string(getpid()) + ".log";
  struct Case {
    const char* program;
    const char* option;
    std::vector<std::string> lines;
  } cases[] = {
      {KELO_SHARE,
       "--help",
       {"usage: kelo-share", "--fps N              frames per second, 1 to 60", "--max-viewers N",
        "--secret-file FILE", "--no-cursor", "screenCapHDEncMode=1"}},
      {KELO_VIEW,
       "--help",
       {"usage: kelo-view", "--reconnect", "--record FILE.mp4", "--replace", "--timeout N",
        "Exit codes: 0"}},
      {KELO_SHARE, "--version", {"kelo-share (KeloScreenEncode) 1."}},
      {KELO_VIEW, "--version", {"kelo-view (KeloScreenEncode) 1."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.option);
    Process p({c.program, c.option}, ":4999", log);
    int exit_code = -1;
    ASSERT_TRUE(p.Wait(10000, &exit_code));
    EXPECT_EQ(exit_code, 0);
    for (const auto& line : c.lines)
      EXPECT_NE(p.Output().find(line), std::string::npos) << line << "\n" << p.Output();
  }
  unlink(log.c_str());
}

// A sender that talks nonsense: the viewer survives every packet, asks for key frames for
// the broken ones, and leaves at a malformed length prefix with the exit code of a lost
// connection.
TEST(HostPrograms, ViewerSurvivesAGarbageSender) {
  XvfbServer display(640, 480);
  ASSERT_TRUE(display.ok());
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  // The port was left 0 for the kernel to choose; this reads back the chosen one for the viewer's
  // command line.
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  // Listening starts before the viewer does, so its first attempt to connect is queued even if
  // accept has not been called yet.
  ASSERT_EQ(listen(listener, 1), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const std::string log = "/tmp/kse-garbage-view-" + std::to_string(getpid()) + ".log";
  Process viewer({KELO_VIEW, "--connect", address, "--geometry", "320x240+0+0"}, display.display(),
                 log);
  const int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);

  std::vector<uint8_t> bytes;
  // The framing around each payload is valid, so the viewer has to take every message apart and
  // cannot give up at the length prefix.
  auto add = [&](uint8_t kind, const std::vector<uint8_t>& payload) {
    const auto m = Frame(kind, payload);
    bytes.insert(bytes.end(), m.begin(), m.end());
  };
  // A usable format (64 x 48, 24 bits), then packets of every kind with random bytes,
  // including key frames that cannot decode and headers whose lengths lie.
  add(3, {0x01, 0x40, 0x00, 0x30, 0x00, 0x18, 0x00, 0x05, 0x00, 0x25, 0x00, 0x00, 0x00});
  // The fixed seed makes the same bytes on every run, so a failure can be repeated. The products
  // wrap modulo 2^32, which is well defined for unsigned numbers.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 199, so empty payloads and ones too short for a header are among them.
    std::vector<uint8_t> payload(next() % 200);
    // The bytes come from the upper half of the state because the low bits of such a generator
    // repeat after short periods.
    for (auto& b : payload)
      b = static_cast<uint8_t>(next() >> 16);
    // The length check also keeps index 13 inside the payload.
    if (payload.size() >= 17 && i % 3 == 0) {
      payload[0] = 0;   // a frame packet
      payload[13] = 1;  // marked as a key frame
    }
    if (payload.size() >= 13 && i % 7 == 0)
      payload[0] = 1;  // a random format
    // Multiples of 3 go out as kind 4 (100 of them), the other multiples of 7 as kind 3 (28), the
    // rest as kind 1 (172). Kinds 4 and 1 add up to the 272 received frames expected at the end,
    // so a change of the loop changes that number. At i = 21 both rules apply: the first byte is
    // 1, but the kind stays 4.
    add(static_cast<uint8_t>(i % 3 == 0 ? 4 : (i % 7 == 0 ? 3 : 1)), payload);
  }
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  // First the hello, then the broken key frames come back as key-frame requests: kind 16
  // carrying "1234" and 0.
  std::vector<uint8_t> back;
  // The condition does the reading itself, a piece at each poll; MSG_DONTWAIT keeps recv from
  // blocking past the time-out.
  WaitFor(
      [&] {
        uint8_t buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
          back.insert(back.end(), buffer, buffer + n);
        // Two messages of 18 bytes: 4 of length, 9 of kind and stamp, 5 of payload.
        return back.size() >= 2 * (4 + 9 + 5);
      },
      10000);
  // The result of WaitFor is not used, so this assertion is what keeps the indexes below, up to
  // 35, inside the buffer.
  ASSERT_GE(back.size(), 2u * (4 + 9 + 5)) << viewer.Output();
  const std::vector<uint8_t> hello = HelloBytes();  // its stamp aside
  // Bytes 0 to 4 are length and kind, 5 to 12 the stamp that varies, 13 to 17 the payload.
  EXPECT_TRUE(std::equal(hello.begin(), hello.begin() + 5, back.begin()));
  EXPECT_TRUE(std::equal(hello.begin() + 13, hello.end(), back.begin() + 13));
  // The second message starts at 18: its length is 14 (9 + 5), its kind lies at 18 + 4 = 22 and
  // its payload at 18 + 13 = 31.
  EXPECT_EQ(back[18], 14);
  EXPECT_EQ(back[22], 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&back[31]), 5), std::string("1234\0", 5));

  const uint8_t malformed[] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  ASSERT_EQ(write(fd, malformed, sizeof(malformed)), static_cast<ssize_t>(sizeof(malformed)));
  int exit_code = -1;
  ASSERT_TRUE(viewer.Wait(20000, &exit_code)) << viewer.Output();
  EXPECT_EQ(exit_code, 3) << viewer.Output();
  EXPECT_NE(viewer.Output().find("malformed length prefix"), std::string::npos) << viewer.Output();
  // Nothing of it decoded: the count says so.
  EXPECT_NE(viewer.Output().find("kelo-view: 0 frames shown of 272 received"), std::string::npos)
      << viewer.Output();
  // Our end stays open until the viewer has exited, so it was the malformed prefix and not a
  // closed connection that made it leave.
  close(fd);
  close(listener);
  unlink(log.c_str());
}

}  // namespace
}  // namespace kse::testing
