// The DirectDraw presenter of CScreenBrowseDecode on the layer's headless memory windows: the
// surface layout, placement in screen coordinates, every set-up failure, lost surfaces and
// the blank after a display-mode change. The codec and the converter are faked; the blit is
// the layer's own (libyuv into the memory window), so 1:1 blits are pixel-exact.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <string.h>

#include <string>
#include <vector>

#include "decoder/ScreenBrowseDecode.h"
#include "decoder_peer.h"
#include "decoder_test_util.h"
#include "fake_media.h"
#include "testing/log_capture.h"
#include "win32/ddraw.h"
#include "win32/testing_window.h"

namespace kse::testing {
namespace {

// Screen position of the test windows' client areas: placement must be in screen terms.
constexpr int kLeft = 40;
// Both offsets are nonzero and they differ, so drawing in client coordinates or with the axes
// swapped would miss the expected pixels.
constexpr int kTop = 30;

// "LEVEL [ScreenBrowseDecode.cpp:N] <text>" as "LEVEL <text>"; any other line stays whole, so
// that it fails the comparison.
std::string WithoutLineNumber(const std::string& line) {
  // The leading space belongs to the match, so cutting there leaves the bare level, and the return
  // below puts one space back.
  static const std::string kSource = " [ScreenBrowseDecode.cpp:";
  const size_t source = line.find(kSource);
  if (source == std::string::npos || source == 0 || line.back() != '>')
    return line;
  size_t i = source + kSource.size();
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9')
    ++i;
  // At least one digit and then "] <" must follow. "WARN [ScreenBrowseDecode.cpp:12] <x>" passes,
  // and i + 2 then points at '<', giving "WARN <x>".
  if (i == digits || line.compare(i, 3, "] <") != 0)
    return line;
  return line.substr(0, source) + " " + line.substr(i + 2);
}

// The lines captured since the last call (or Clear), without their line numbers.
std::vector<std::string> Logged(LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines())
    out.push_back(WithoutLineNumber(line));
  // Clearing here makes each call report just what was logged since the previous one.
  log.Clear();
  return out;
}

// The colour libyuv gives one flat Y, U, V value.
uint32_t FlatColour(uint8_t y, uint8_t u, uint8_t v) {
  // I420 shares one U and one V sample among 2 x 2 pixels, so this is the smallest picture with
  // whole chroma samples. Its four pixels are alike and the first will do.
  return UprightRgb(MakeFlatI420(2, 2, y, u, v), 2, 2)[0];
}

// The drawing surface as the layer hands it out on a lock: its memory and pitch.
struct LockedSurface {
  // Stays null when there is no surface or the lock fails, so callers assert on it before reading.
  const uint8_t* bits = nullptr;
  LONG pitch = 0;
};
LockedSurface LockForReading(IDirectDrawSurface7* surface) {
  DDSURFACEDESC2 desc{};
  // DirectDraw requires the caller to fill in the structure size before the call.
  desc.dwSize = sizeof(desc);
  if (surface == nullptr ||
      surface->Lock(nullptr, &desc, DDLOCK_WAIT | DDLOCK_READONLY, nullptr) != DD_OK)
    return {};
  // Unlocks at once, so that the presenter can lock and blit the same surface later in the test.
  surface->Unlock(nullptr);
  return {static_cast<const uint8_t*>(desc.lpSurface), desc.lPitch};
}

class DDrawPresenterTest : public ::testing::Test {
 protected:
  // Injected failures and the last blit path belong to the layer, not to a decoder object.
  // Resetting before and after keeps one test's settings out of the next.
  void SetUp() override { Win32Test_ResetDirectDraw(); }
  void TearDown() override { Win32Test_ResetDirectDraw(); }

  // A decoder bound to window, with a format of w x h and, where frame is set, one frame shown.
  void Start(CScreenBrowseDecode* decoder,
             const MemoryWindow& window,
             int w,
             int h,
             uint16_t fps = 5) {
    // The window is bound first because the set-up that follows the format packet needs it. No
    // frame is fed here; tests call Frame for that.
    decoder->BeginBrowseDecode(window.hwnd());
    Feed(decoder,
         FormatPacketBytes(static_cast<uint16_t>(w), static_cast<uint16_t>(h), 32, fps, 26));
  }
  // The packet's content hardly matters: the fake codec hands back whatever picture was set last.
  void Frame(CScreenBrowseDecode* decoder) { Feed(decoder, FramePacketBytes(1, {0x01})); }

  // Every pixel of window equals the upright picture (the window has the picture's size).
  static void ExpectShows(const MemoryWindow& window, const std::vector<uint32_t>& picture) {
    const std::vector<uint32_t> pixels = window.Pixels();
    // A size mismatch must stop here, since the loop indexes both vectors with the same i.
    ASSERT_EQ(pixels.size(), picture.size());
    int wrong = 0;
    for (int y = 0; y < window.height(); ++y)
      for (int x = 0; x < window.width(); ++x) {
        const size_t i = static_cast<size_t>(y) * window.width() + x;
        const uint32_t want = picture[i];
        const uint32_t got = pixels[i];
        // Reports the first five differing pixels but counts the rest, so a wholly wrong picture
        // does not flood the output.
        if (got != want && wrong++ < 5)
          ADD_FAILURE() << "at (" << x << ", " << y << "): " << std::hex << got << " for " << want;
      }
    EXPECT_EQ(wrong, 0);
  }

  LogCapture log_;
  FakeCodec codec_;
  FakeConverters converters_;
};

TEST_F(DDrawPresenterTest,
       SurfaceHoldsTheRowsReversedAtTheLayersPitchAndTheWindowShowsThemUpright) {
  struct Case {
    // 38x22 has odd chroma sizes, 19 x 11, and a width that is no multiple of 4. 2x2 leaves a
    // single sample in each chroma plane.
    int w, h;
  } cases[] = {{1280, 720}, {38, 22}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    MemoryWindow window(c.w, c.h, kLeft, kTop);
    ASSERT_TRUE(window.ok());
    window.Fill(kGray);
    const std::vector<uint8_t> decoded = MakeRowPatternI420(c.w, c.h);
    codec_.set_decoded_picture(decoded);
    CScreenBrowseDecode decoder;
    Start(&decoder, window, c.w, c.h);
    ScreenBrowseDecodePeer peer(decoder);
    ASSERT_TRUE(peer.use_ddraw());
    EXPECT_EQ(converters_.creates(), 0);  // nothing is converted on this path
    Frame(&decoder);

    const LockedSurface surface = LockForReading(peer.draw_surface());
    ASSERT_NE(surface.bits, nullptr);
    const LONG p = surface.pitch;
    // With the pitch above the width, code that stepped from row to row by the width would read
    // the wrong bytes.
    ASSERT_GT(p, c.w);  // the layer pads its rows
    // The decoder keeps its own copy of the pointer and pitch from its set-up lock; both must
    // match what a new lock reports.
    EXPECT_EQ(peer.surface_pitch(), p);
    EXPECT_EQ(peer.surface_bits(), surface.bits);
    // Surface row i holds picture row i from the top, that is decoded row h - 1 - i.
    const uint8_t* const planes[3] = {surface.bits, surface.bits + c.h * p,
                                      surface.bits + c.h * p + (c.h * p) / 4};
    const int rows[3] = {c.h, c.h / 2, c.h / 2};
    const int widths[3] = {c.w, c.w / 2, c.w / 2};
    // Chroma rows are half as long as luma rows, so a chroma plane takes (h / 2) * (p / 2) = h * p
    // / 4 bytes. With h = 22 and a pitch of 64, U would start at 1408 and V at 1408 + 352 = 1760.
    const LONG pitches[3] = {p, p / 2, p / 2};
    for (int plane = 0; plane < 3; ++plane) {
      int wrong = 0;
      for (int i = 0; i < rows[plane]; ++i) {
        for (int col = 0; col < widths[plane]; ++col) {
          const uint8_t got = planes[plane][static_cast<size_t>(i) * pitches[plane] + col];
          // Row i is counted from the top of the picture, so this comparison fails if the rows
          // were copied in decoded order.
          const uint8_t want = RowPatternByte(plane, i, col);
          if (got != want && wrong++ < 3)
            ADD_FAILURE() << "plane " << plane << " row " << i << " column " << col << ": "
                          << int(got) << " for " << int(want);
        }
      }
      EXPECT_EQ(wrong, 0) << "plane " << plane;
    }
    EXPECT_EQ(Win32Test_LastBltPath(), WIN32TEST_BLT_MEMORY_WINDOW);
    // The surface and the window are checked separately, so a wrong copy into the surface can be
    // told from a wrong blit.
    ExpectShows(window, UprightRgb(decoded, c.w, c.h));
  }
}

// One pixel to check after a frame. Positions are client coordinates although the presenter places
// in screen coordinates, because the memory window is read from its own top left.
struct Probe {
  int x, y;    // window pixel, client coordinates
  int px, py;  // picture pixel from the top that it shows; -1: the untouched background
};

// One placement: client size cw x ch, picture size w x h, the mode and offset to set, and what
// must come out of them.
struct PlacementCase {
  const char* name;
  int cw, ch;
  int w, h;
  unsigned char mode;
  int offset_x, offset_y;
  // The part of the picture that the decoder should report as its source, as left, top, right and
  // bottom.
  RECT source;
  std::vector<Probe> probes;
};

// The picture's four corners just inside (x, y, dw, dh), background just outside.
std::vector<Probe> ScaledProbes(int cw, int ch, int w, int h, int x, int y, int dw, int dh) {
  // The far corners use dw - 1 and dh - 1 because the right and bottom edges are exclusive. At (0,
  // 32) with 1280 x 960 the last pixel is (1279, 991).
  std::vector<Probe> p = {{x, y, 0, 0},
                          {x + dw - 1, y, w - 1, 0},
                          {x, y + dh - 1, 0, h - 1},
                          {x + dw - 1, y + dh - 1, w - 1, h - 1}};
  // A background probe is added just where a margin exists; without one it would lie outside the
  // window. A picture at (33, 0) sized 933 x 700 in 1000 x 700 gets a left probe at x = 32 and a
  // right one at x = 966, but none above or below.
  if (x > 0)
    p.push_back({x - 1, y + dh / 2, -1, -1});
  if (x + dw < cw)
    p.push_back({x + dw, y + dh / 2, -1, -1});
  if (y > 0)
    p.push_back({x + dw / 2, y - 1, -1, -1});
  if (y + dh < ch)
    p.push_back({x + dw / 2, y + dh, -1, -1});
  return p;
}

std::vector<PlacementCase> PlacementCases() {
  std::vector<PlacementCase> cases;
  // A picture of exactly the client size must look the same in all three modes: no scaling and no
  // margin.
  for (unsigned char mode : {SHOW_MODE_FIT, SHOW_MODE_ACTUAL, SHOW_MODE_STRETCH}) {
    cases.push_back({"client-sized picture at (0, 0)",
                     320,
                     200,
                     320,
                     200,
                     mode,
                     0,
                     0,
                     {0, 0, 320, 200},
                     {{0, 0, 0, 0},
                      {319, 0, 319, 0},
                      {0, 199, 0, 199},
                      {319, 199, 319, 199},
                      {200, 101, 200, 101},
                      {201, 102, 201, 102}}});
  }
  // The margins are (1000 - 800) / 2 = 100 and (700 - 600) / 2 = 50, so the last picture pixel
  // lands at (899, 649). The gray probes sit one pixel outside the corners and in the window's far
  // corners.
  cases.push_back({"actual 800x600 in 1000x700: centred at (100, 50)",
                   1000,
                   700,
                   800,
                   600,
                   SHOW_MODE_ACTUAL,
                   0,
                   0,
                   {0, 0, 800, 600},
                   {{100, 50, 0, 0},
                    {899, 50, 799, 0},
                    {100, 649, 0, 599},
                    {899, 649, 799, 599},
                    {300, 250, 200, 200},
                    {99, 50, -1, -1},
                    {900, 649, -1, -1},
                    {100, 49, -1, -1},
                    {899, 650, -1, -1},
                    {0, 0, -1, -1},
                    {999, 699, -1, -1}}});
  // The picture exceeds the window both ways, so nothing is centred and the offset picks the top
  // left pixel. Window pixel (999, 699) shows picture pixel (1199, 799). The source still runs to
  // the picture's end; the window does the cutting.
  cases.push_back({"actual 1920x1080 in 1000x700 from (200, 100): cut at the window's edges",
                   1000,
                   700,
                   1920,
                   1080,
                   SHOW_MODE_ACTUAL,
                   200,
                   100,
                   {200, 100, 1920, 1080},
                   {{0, 0, 200, 100},
                    {1, 0, 201, 100},
                    {0, 1, 200, 101},
                    {999, 0, 1199, 100},
                    {0, 699, 200, 799},
                    {999, 699, 1199, 799},
                    {517, 333, 717, 433}}});
  {
    // (L, T + 69, L + 999, T + 631): 1000 / 1920 in single precision gives 999, not 1000.
    PlacementCase c{"fit 1920x1080 in 1000x700: 999x562 at (0, 69)",
                    1000,
                    700,
                    1920,
                    1080,
                    SHOW_MODE_FIT,
                    0,
                    0,
                    {0, 0, 1920, 1080},
                    ScaledProbes(1000, 700, 1920, 1080, 0, 69, 999, 562)};
    c.probes.push_back({999, 350, -1, -1});
    // The free column at x = 999 must stay gray beside the picture's top corner as well as at
    // mid-height.
    c.probes.push_back({999, 69, -1, -1});
    cases.push_back(c);
  }
  // The width limits: 1280 / 1024 = 1.25 is less than 1024 / 768 = 1.33. The height becomes 768 *
  // 1.25 = 960, which leaves (1024 - 960) / 2 = 32 above.
  cases.push_back({"fit 1024x768 in 1280x1024: enlarged to 1280x960 at (0, 32)",
                   1280,
                   1024,
                   1024,
                   768,
                   SHOW_MODE_FIT,
                   0,
                   0,
                   {0, 0, 1024, 768},
                   ScaledProbes(1280, 1024, 1024, 768, 0, 32, 1280, 960)});
  // Here the height limits: 700 / 600 = 1.1667 is less than 1000 / 800 = 1.25. The width 933.3 is
  // cut to 933, and the margin (1000 - 933) / 2 = 33.5 to 33.
  cases.push_back({"fit 800x600 in 1000x700: 933x700 at (33, 0)",
                   1000,
                   700,
                   800,
                   600,
                   SHOW_MODE_FIT,
                   0,
                   0,
                   {0, 0, 800, 600},
                   ScaledProbes(1000, 700, 800, 600, 33, 0, 933, 700)});
  // Mode 7 is expected to act like stretch. Both values are cast because a braced list in a
  // range-for needs a single element type.
  for (unsigned char mode :
       {static_cast<unsigned char>(SHOW_MODE_STRETCH), static_cast<unsigned char>(7)}) {
    cases.push_back({"stretch covers the whole client area",
                     1000,
                     700,
                     1920,
                     1080,
                     mode,
                     0,
                     0,
                     {0, 0, 1920, 1080},
                     ScaledProbes(1000, 700, 1920, 1080, 0, 0, 1000, 700)});
  }
  return cases;
}

TEST_F(DDrawPresenterTest, PlacesThePictureAsTheDisplayModeSaysInScreenCoordinates) {
  for (const PlacementCase& c : PlacementCases()) {
    SCOPED_TRACE(::testing::Message() << c.name << ", mode " << int(c.mode));
    MemoryWindow window(c.cw, c.ch, kLeft, kTop);
    ASSERT_TRUE(window.ok());
    const std::vector<uint8_t> decoded = MakePictureI420(c.w, c.h);
    const std::vector<uint32_t> upright = UprightRgb(decoded, c.w, c.h);
    codec_.set_decoded_picture(decoded);
    CScreenBrowseDecode decoder;
    // Mode and offset are set before the window is bound and the format arrives, so they must
    // survive the start of a browse.
    decoder.SetShowMode(c.mode);
    decoder.SetShowOffset(c.offset_x, c.offset_y, TRUE);
    Start(&decoder, window, c.w, c.h);
    ASSERT_TRUE(ScreenBrowseDecodePeer(decoder).use_ddraw());
    Frame(&decoder);  // the blank after the mode change, when there was one
    // Repainting gray removes what the first frame drew, so a gray probe proves that the second
    // frame left that pixel alone.
    window.Fill(kGray);
    Frame(&decoder);
    const RECT source = ScreenBrowseDecodePeer(decoder).source();
    EXPECT_EQ((std::vector<LONG>{source.left, source.top, source.right, source.bottom}),
              (std::vector<LONG>{c.source.left, c.source.top, c.source.right, c.source.bottom}));

    const std::vector<uint32_t> pixels = window.Pixels();
    ASSERT_EQ(pixels.size(), static_cast<size_t>(c.cw) * c.ch);
    // Without scaling each window pixel is one picture pixel, so colours must match exactly.
    // Scaled pixels may be mixed from neighbours and just have to be near. Background is compared
    // exactly in both cases.
    const bool unscaled = c.mode == SHOW_MODE_ACTUAL || (c.w == c.cw && c.h == c.ch);
    for (const Probe& p : c.probes) {
      const uint32_t got = pixels[static_cast<size_t>(p.y) * c.cw + p.x];
      // Picture pixels are indexed by the picture's width c.w, window pixels by the client width
      // c.cw.
      const uint32_t want = p.px < 0 ? kGray : upright[static_cast<size_t>(p.py) * c.w + p.px];
      if (unscaled || p.px < 0) {
        EXPECT_EQ(got, want) << "at (" << p.x << ", " << p.y << ")";
      } else {
        EXPECT_TRUE(NearColour(got, want))
            << "at (" << p.x << ", " << p.y << "): " << std::hex << got << " for " << want;
      }
    }
  }
}

TEST_F(DDrawPresenterTest, EachSetUpFailureLogsItsLineAndSwitchesToGdiForGood) {
  struct Case {
    const char* name;
    // The layer's set-up step to fail, in the order in which set-up reaches them. The step count
    // itself names no step, so it can mark the case without an error code.
    int step;  // WIN32TEST_DD_STEP_COUNT: the stretch capability is missing
    HRESULT result;
    const char* line;
  } cases[] = {
      {"create", WIN32TEST_DD_CREATE, (HRESULT)0x887600FFu,
       "ERROR <DDraw error ! DirectDrawCreateEx return : 0x887600ff>"},
      {"cooperative level", WIN32TEST_DD_COOPERATIVE_LEVEL, (HRESULT)0x80070057u,
       "ERROR <DDraw error ! m_lpdd->SetCooperativeLevel return : 0x80070057>"},
      {"primary surface", WIN32TEST_DD_PRIMARY_SURFACE, (HRESULT)0x8876017cu,
       "ERROR <DDraw error ! m_lpdd->CreateSurface CreatePrimary return : 0x8876017c>"},
      {"clipper", WIN32TEST_DD_CLIPPER, (HRESULT)0x8007000Eu,
       "ERROR <DDraw error ! m_lpdd->CreateClipper return : 0x8007000e>"},
      {"clipper window", WIN32TEST_DD_SET_HWND, (HRESULT)0x88760239u,
       "ERROR <DDraw error ! m_lpddClipper->SetHWnd return : 0x88760239>"},
      {"attach clipper", WIN32TEST_DD_SET_CLIPPER, (HRESULT)0x88760082u,
       "ERROR <DDraw error ! m_lpddsPrimary->SetClipper return : 0x88760082>"},
      {"caps", WIN32TEST_DD_GET_CAPS, (HRESULT)0x80004005u,
       "ERROR <DDraw error! getcaps 0x80004005>"},
      {"no stretch", WIN32TEST_DD_STEP_COUNT, 0, "WARN <DDraw not support!>"},
      {"I420 surface", WIN32TEST_DD_I420_SURFACE, (HRESULT)0x88760218u,
       "ERROR <DDraw error ! m_lpdd->CreateSurface CreateRGBSurface return : 0x88760218>"},
      {"lock", WIN32TEST_DD_LOCK, (HRESULT)0x887601aeu,
       "ERROR <DDraw error ! m_lpddsDraw->Lock return : 0x887601ae>"},
  };
  constexpr int kW = 64, kH = 32;
  // DirectDraw would show this flat picture; GDI shows the converter's corner picture.
  codec_.set_decoded_picture(MakeFlatI420(kW, kH, 41, 240, 110));
  // GDI and DirectDraw get different pictures, so the corner colours checked below tell which path
  // drew.
  converters_.set_rgb_picture(MakePictureDib(kW, kH, 32));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left its failure or missing capability in the layer.
    Win32Test_ResetDirectDraw();
    MemoryWindow window(kW, kH, kLeft, kTop);
    ASSERT_TRUE(window.ok());
    window.Fill(kGray);
    // The fake counts over the whole test, so each case compares with its own starting value.
    const int converters_before = converters_.creates();
    CScreenBrowseDecode decoder;
    // Binding the window comes before the failure is armed, and the log is cleared afterwards, so
    // the line compared below comes from the format packet alone.
    decoder.BeginBrowseDecode(window.hwnd());
    if (c.step == WIN32TEST_DD_STEP_COUNT) {
      Win32Test_DropStretchCapability(TRUE);
    } else {
      Win32Test_FailDirectDrawStep(c.step, c.result);
    }
    log_.Clear();
    Feed(&decoder, FormatPacketBytes(kW, kH, 32, 5, 26));
    EXPECT_EQ(Logged(log_), std::vector<std::string>{c.line});
    ScreenBrowseDecodePeer peer(decoder);
    EXPECT_FALSE(peer.use_ddraw());
    // Nothing of the failed set-up is kept.
    EXPECT_EQ(peer.dd(), nullptr);
    EXPECT_EQ(peer.primary(), nullptr);
    EXPECT_EQ(peer.clipper(), nullptr);
    EXPECT_EQ(peer.draw_surface(), nullptr);
    // The same format change set up the GDI path.
    EXPECT_EQ(converters_.creates(), converters_before + 1);
    // Exactly one message has reached the window by the end of this format change.
    EXPECT_EQ(window.messages().size(), 1u);
    Frame(&decoder);
    EXPECT_EQ(window.Pixel(0, 0), kCornerTopLeft);
    EXPECT_EQ(window.Pixel(kW - 1, kH - 1), kCornerBottomRight);

    // DirectDraw works again, but this object never tries it: not at a later format, not
    // after a new browse.
    Win32Test_ResetDirectDraw();
    log_.Clear();
    // A rate of 6 instead of 5 is enough to make this a new format, though the size is unchanged.
    Feed(&decoder, FormatPacketBytes(kW, kH, 32, 6, 26));
    decoder.EndBrowseDecode();
    window.Fill(kGray);
    decoder.BeginBrowseDecode(window.hwnd());
    // Repeats the last format, but the browse was ended in between, so it counts as new again.
    Feed(&decoder, FormatPacketBytes(kW, kH, 32, 6, 26));
    Frame(&decoder);
    EXPECT_EQ(Logged(log_),
              (std::vector<std::string>{"DEBUG <CScreenBrowseDecode::EndBrowseDecode() 1>",
                                        "DEBUG <CScreenBrowseDecode::EndBrowseDecode() 2>",
                                        "DEBUG <CScreenBrowseDecode::BeginBrowseDecode()>"}));
    // The reset cleared the recorded path, so any DirectDraw blit since then would show here.
    EXPECT_EQ(Win32Test_LastBltPath(), WIN32TEST_BLT_NONE);
    // One converter for the first format, one for the change to rate 6 and one after the new
    // browse.
    EXPECT_EQ(converters_.creates(), converters_before + 3);
    EXPECT_EQ(window.Pixel(0, 0), kCornerTopLeft);
  }
}

TEST_F(DDrawPresenterTest, SurfaceLostAtTheBltDropsThatFrameAndTheNextOneShows) {
  constexpr int kW = 64, kH = 32;
  MemoryWindow window(kW, kH, kLeft, kTop);
  ASSERT_TRUE(window.ok());
  const std::vector<uint8_t> decoded = MakeRowPatternI420(kW, kH);
  codec_.set_decoded_picture(decoded);
  CScreenBrowseDecode decoder;
  Start(&decoder, window, kW, kH);
  ScreenBrowseDecodePeer peer(decoder);
  ASSERT_TRUE(peer.use_ddraw());

  // Gray marks the window as untouched, which is how a dropped frame is recognised below.
  window.Fill(kGray);
  Win32Test_LoseSurfaceAtNextBlt();
  log_.Clear();
  Frame(&decoder);
  // The lost surface is noticed first, then the failed blit is reported with its code. The order
  // is part of the check.
  EXPECT_EQ(Logged(log_),
            (std::vector<std::string>{"DEBUG <DDERR_SURFACELOST>", "WARN <blt error 0x887601c2>"}));
  EXPECT_EQ(window.Pixel(0, 0), kGray);
  EXPECT_EQ(window.Pixel(kW - 1, kH - 1), kGray);
  // Restored and locked again: the surface is kept, with its memory and pitch.
  EXPECT_TRUE(peer.use_ddraw());
  const LockedSurface surface = LockForReading(peer.draw_surface());
  ASSERT_NE(surface.bits, nullptr);
  // The decoder's stored pointer must be the one a new lock gives, or the next frame would be
  // written to stale memory.
  EXPECT_EQ(peer.surface_bits(), surface.bits);
  EXPECT_EQ(peer.surface_pitch(), surface.pitch);

  Frame(&decoder);
  // An empty log shows that recovery was finished within the failed frame and nothing is left to
  // repair.
  EXPECT_TRUE(Logged(log_).empty());
  ExpectShows(window, UprightRgb(decoded, kW, kH));
}

// Blits that fail this many times in a row hand the presenter over to GDI.
constexpr int kFailedBltsBeforeGdi = 8;

TEST_F(DDrawPresenterTest, BlitsThatKeepFailingHandThePresenterToGdiForGood) {
  constexpr int kW = 64, kH = 32;
  MemoryWindow window(kW, kH, kLeft, kTop);
  ASSERT_TRUE(window.ok());
  // DirectDraw shows this flat picture; GDI the converter's corner picture.
  const std::vector<uint8_t> flat = MakeFlatI420(kW, kH, 41, 240, 110);
  codec_.set_decoded_picture(flat);
  converters_.set_rgb_picture(MakePictureDib(kW, kH, 32));
  CScreenBrowseDecode decoder;
  Start(&decoder, window, kW, kH);
  ScreenBrowseDecodePeer peer(decoder);
  Frame(&decoder);
  ASSERT_EQ(window.Pixel(0, 0), FlatColour(41, 240, 110));

  // The clipper's window is beyond the blit's reach (as a window of another screen was).
  Win32Test_FailBlts(1000, DDERR_NOHWND);
  window.Fill(kGray);
  log_.Clear();
  for (int i = 1; i < kFailedBltsBeforeGdi; ++i) {
    SCOPED_TRACE(i);
    Frame(&decoder);
    EXPECT_EQ(Logged(log_), std::vector<std::string>{"WARN <blt error 0x88760239>"});
    EXPECT_TRUE(peer.use_ddraw());
    EXPECT_EQ(window.Pixel(0, 0), kGray);
  }
  EXPECT_EQ(converters_.creates(), 0);

  // The last failure in a row: one line says so, every DirectDraw object goes, and the same
  // frame is painted through GDI.
  Frame(&decoder);
  EXPECT_EQ(Logged(log_),
            (std::vector<std::string>{
                "WARN <blt error 0x88760239>",
                "WARN <DDraw blt failed 8 times in a row, last 0x88760239: painting through GDI "
                "from now on>"}));
  EXPECT_FALSE(peer.use_ddraw());
  EXPECT_EQ(peer.dd(), nullptr);
  EXPECT_EQ(peer.primary(), nullptr);
  EXPECT_EQ(peer.clipper(), nullptr);
  EXPECT_EQ(peer.draw_surface(), nullptr);
  EXPECT_EQ(converters_.creates(), 1);
  EXPECT_EQ(window.Pixel(0, 0), kCornerTopLeft);
  EXPECT_EQ(window.Pixel(kW - 1, kH - 1), kCornerBottomRight);

  // From then on every frame, repaint and format goes to GDI, without a line, also once
  // blits would work again.
  Win32Test_ResetDirectDraw();
  window.Fill(kGray);
  Frame(&decoder);
  EXPECT_EQ(window.Pixel(0, 0), kCornerTopLeft);
  window.Fill(kGray);
  decoder.SetShowOffset(0, 0, TRUE);
  EXPECT_EQ(window.Pixel(0, 0), kCornerTopLeft);
  Feed(&decoder, FormatPacketBytes(kW, kH, 32, 6, 26));
  window.Fill(kGray);
  Frame(&decoder);
  EXPECT_TRUE(Logged(log_).empty());
  EXPECT_EQ(Win32Test_LastBltPath(), WIN32TEST_BLT_NONE);
  EXPECT_EQ(converters_.creates(), 2);
  EXPECT_EQ(window.Pixel(kW - 1, 0), kCornerTopRight);
}

TEST_F(DDrawPresenterTest, OnlyFailuresInARowHandThePresenterToGdi) {
  constexpr int kW = 64, kH = 32;
  const std::vector<uint8_t> flat = MakeFlatI420(kW, kH, 41, 240, 110);
  struct Case {
    const char* name;
    int rounds;    // each: failures, then one frame whose blit works
    int failures;  // blits that fail per round
    bool lost;     // the surface is lost at the first of them (and restored) instead
  } cases[] = {
      {"one short of the limit, twice", 2, kFailedBltsBeforeGdi - 1, false},
      {"a lost surface that the restore repairs, many times", 2 * kFailedBltsBeforeGdi, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Win32Test_ResetDirectDraw();
    MemoryWindow window(kW, kH, kLeft, kTop);
    ASSERT_TRUE(window.ok());
    codec_.set_decoded_picture(flat);
    const int converters_before = converters_.creates();
    CScreenBrowseDecode decoder;
    Start(&decoder, window, kW, kH);
    ScreenBrowseDecodePeer peer(decoder);
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(round);
      window.Fill(kGray);
      if (c.lost) {
        Win32Test_LoseSurfaceAtNextBlt();
      } else {
        Win32Test_FailBlts(c.failures, DDERR_GENERIC);
      }
      for (int i = 0; i < c.failures; ++i)
        Frame(&decoder);
      EXPECT_TRUE(peer.use_ddraw());
      EXPECT_EQ(window.Pixel(0, 0), kGray);
      Frame(&decoder);  // this blit works
      EXPECT_EQ(window.Pixel(0, 0), FlatColour(41, 240, 110));
    }
    EXPECT_TRUE(peer.use_ddraw());
    EXPECT_EQ(converters_.creates(), converters_before);
    EXPECT_FALSE(log_.Contains("painting through GDI"));
  }
}

TEST_F(DDrawPresenterTest, FailedLockReleasesEverythingAndShowsNothingUntilSetUpAgain) {
  struct Case {
    const char* name;
    // A lost surface adds the restore line before the error; another failure goes straight to the
    // error line.
    bool lost;        // else the lock fails otherwise
    bool new_browse;  // else a new format brings DirectDraw back
    std::vector<std::string> lines;
  } cases[] = {
      {"lost, then a new format",
       true,
       false,
       {"DEBUG <LockSurface DDSDraw Surface Lost  And RestoreAllSurfaces>",
        "ERROR <LockSurface DDSDraw Surface Lock Error  And Return False>"}},
      {"lost, then a new browse",
       true,
       true,
       {"DEBUG <LockSurface DDSDraw Surface Lost  And RestoreAllSurfaces>",
        "ERROR <LockSurface DDSDraw Surface Lock Error  And Return False>"}},
      {"failed, then a new format",
       false,
       false,
       {"ERROR <LockSurface DDSDraw Surface Lock Error  And Return False>"}},
  };
  constexpr int kW = 64, kH = 32;
  const std::vector<uint8_t> first = MakeRowPatternI420(kW, kH);
  // The second picture differs from the first, so the window's content tells whether a frame after
  // the failure got through.
  const std::vector<uint8_t> second = MakeFlatI420(kW, kH, 41, 240, 110);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryWindow window(kW, kH, kLeft, kTop);
    ASSERT_TRUE(window.ok());
    codec_.set_decoded_picture(first);
    CScreenBrowseDecode decoder;
    Start(&decoder, window, kW, kH);
    ScreenBrowseDecodePeer peer(decoder);
    Frame(&decoder);
    const std::vector<uint32_t> shown = UprightRgb(first, kW, kH);
    ASSERT_EQ(window.Pixel(0, 0), shown[0]);

    codec_.set_decoded_picture(second);
    if (c.lost) {
      Win32Test_LoseSurfaceAtNextLock();
    } else {
      // Nothing resets the layer before the set-up below, which locks too, so the test counts on
      // this failure being used up by one lock.
      Win32Test_FailDirectDrawStep(WIN32TEST_DD_LOCK, (HRESULT)0x887601aeu);
    }
    log_.Clear();
    Frame(&decoder);
    EXPECT_EQ(Logged(log_), c.lines);
    // Unlike a failure during set-up, a failed lock leaves the DirectDraw choice in force; just
    // the objects are released. That is what lets a later format or browse build them again.
    EXPECT_TRUE(peer.use_ddraw());
    EXPECT_EQ(peer.dd(), nullptr);
    EXPECT_EQ(peer.primary(), nullptr);
    EXPECT_EQ(peer.clipper(), nullptr);
    EXPECT_EQ(peer.draw_surface(), nullptr);
    EXPECT_EQ(peer.surface_bits(), nullptr);

    // Frames and repaints show nothing, quietly, and GDI is not used meanwhile.
    Frame(&decoder);
    // Asks for a repaint without moving anything, so the path outside frame decoding meets the
    // missing surface too.
    decoder.SetShowOffset(0, 0, TRUE);
    Frame(&decoder);
    EXPECT_TRUE(Logged(log_).empty());
    // The count covers the earlier cases as well: none of them may have created a converter.
    EXPECT_EQ(converters_.creates(), 0);
    // The window still holds the first picture in full, so the failed frame did not blank or half
    // draw it either.
    ExpectShows(window, shown);

    if (c.new_browse) {
      decoder.EndBrowseDecode();
      Start(&decoder, window, kW, kH);  // the same format counts as new again
    } else {
      Feed(&decoder, FormatPacketBytes(kW, kH, 32, 6, 26));
    }
    // A usable surface must exist before the next frame, so set-up happens at the format packet
    // and not at the first present.
    ASSERT_NE(peer.draw_surface(), nullptr);
    Frame(&decoder);
    ExpectShows(window, UprightRgb(second, kW, kH));
  }
}

TEST_F(DDrawPresenterTest, DisplayModeChangeBlanksTheNextPresentNearlyWhiteOverTheWholeWindow) {
  // Fit scales by 100 / 64 = 1.5625, as 80 / 32 = 2.5 would be too wide, giving 100 x 50 with (80
  // - 50) / 2 = 15 rows above. Actual size leaves margins of (100 - 64) / 2 = 18 and (80 - 32) / 2
  // = 24.
  constexpr int kW = 64, kH = 32, kCw = 100, kCh = 80;
  MemoryWindow window(kCw, kCh, kLeft, kTop);
  ASSERT_TRUE(window.ok());
  const std::vector<uint8_t> decoded = MakePictureI420(kW, kH);
  const std::vector<uint32_t> upright = UprightRgb(decoded, kW, kH);
  codec_.set_decoded_picture(decoded);
  CScreenBrowseDecode decoder;
  Start(&decoder, window, kW, kH);
  ScreenBrowseDecodePeer peer(decoder);
  window.Fill(kGray);
  Frame(&decoder);  // fit: 100 x 50 at (0, 15)
  ASSERT_TRUE(NearColour(window.Pixel(0, 15), upright[0]));
  // One row above the fitted picture, so margins are left alone as long as no mode change is
  // pending.
  ASSERT_EQ(window.Pixel(50, 14), kGray);

  decoder.SetShowMode(SHOW_MODE_ACTUAL);
  // The mode change only sets a flag; the next present does the blanking and clears it.
  EXPECT_TRUE(peer.clear_surface());
  window.Fill(kGray);  // so that the blank blit shows where it reaches
  // This frame's picture is not shown: the blank takes its place for one present.
  Frame(&decoder);
  EXPECT_FALSE(peer.clear_surface());
  // Y 235, U 125, V 128 in the surface, and over the whole client area in the window.
  const LockedSurface surface = LockForReading(peer.draw_surface());
  ASSERT_NE(surface.bits, nullptr);
  const LONG p = surface.pitch;
  for (int i = 0; i < kH; ++i) {
    for (int col = 0; col < kW; ++col)
      ASSERT_EQ(surface.bits[i * p + col], 235);
  }
  for (int i = 0; i < kH / 2; ++i) {
    for (int col = 0; col < kW / 2; ++col) {
      // U follows the luma plane and V starts a quarter of that plane's size later, the same
      // layout as in the surface test above.
      ASSERT_EQ(surface.bits[kH * p + i * (p / 2) + col], 125);
      ASSERT_EQ(surface.bits[kH * p + (kH * p) / 4 + i * (p / 2) + col], 128);
    }
  }
  const uint32_t blank = FlatColour(235, 125, 128);
  // Guards the expected colour itself: were it far from white, the window comparison below would
  // prove little.
  ASSERT_TRUE(NearColour(blank, kWhite, 8)) << std::hex << blank;  // the oracle: nearly white
  // The blank covers the whole client area, not just the old or new picture rectangle, so nothing
  // of the fitted picture remains in the margins.
  ExpectShows(window, std::vector<uint32_t>(kCw * kCh, blank));

  // The frames after it appear in the new mode: 1:1, centred at (18, 24).
  Frame(&decoder);
  EXPECT_EQ(window.Pixel(18, 24), upright[0]);
  EXPECT_EQ(window.Pixel(18 + kW - 1, 24 + kH - 1), upright.back());
  // The column left of the picture keeps the blank, since an ordinary frame draws its own
  // rectangle and nothing else.
  EXPECT_EQ(window.Pixel(17, 24), blank);
  // Choosing the mode in force again blanks nothing.
  decoder.SetShowMode(SHOW_MODE_ACTUAL);
  EXPECT_FALSE(peer.clear_surface());
  window.Fill(kGray);
  Frame(&decoder);
  EXPECT_EQ(window.Pixel(18, 24), upright[0]);
  // Gray here, where a pending blank would have left the nearly white colour, confirms that no
  // blanking took place.
  EXPECT_EQ(window.Pixel(17, 24), kGray);
}

}  // namespace
}  // namespace kse::testing
