// The legacy capture path: ShareProc's pacing, the capture formats and the cut to
// multiples of 8.
#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "encoder_fixture.h"
#include "win32/kernel.h"

namespace kse::test {
namespace {

// Virtual time shared by the encoder and the fake manager. It runs on from one case to the next
// without a reset, so tests may compare only differences, never absolute values.
std::atomic<DWORD> g_virtual_ms{5000};
std::mutex g_sleeps_mu;
std::vector<DWORD> g_sleeps;
// Every read moves the clock on by 1 ms and returns the new value. A loop that polls the tick
// until its interval has passed therefore ends without real waiting, and each tick value is handed
// out once.
DWORD VirtualTick() {
  return g_virtual_ms.fetch_add(1) + 1;
}
// Returns at once: the requested time is recorded and added to the clock. From tick 5200, a sleep
// of 150 makes the next read 5351.
void VirtualSleep(DWORD ms) {
  {
    std::lock_guard<std::mutex> lock(g_sleeps_mu);
    g_sleeps.push_back(ms);
  }
  g_virtual_ms.fetch_add(ms);
}
std::vector<DWORD> Sleeps() {
  std::lock_guard<std::mutex> lock(g_sleeps_mu);
  return g_sleeps;
}

class LegacyTest : public EncoderTest {
 protected:
  void StartLegacy(int fps = 5) { ASSERT_EQ(encoder_->StartEncode(1, 37, fps, 0, nullptr), 1); }
  static ScreenCaptureFormat Format(int w, int h, int bits = 24) {
    ScreenCaptureFormat f{};
    f.wWidth = static_cast<WORD>(w);
    f.wHeight = static_cast<WORD>(h);
    f.wBitCount = static_cast<WORD>(bits);
    return f;
  }
};

// Byte j of row i of a delivered picture: no two neighbouring rows or columns agree.
unsigned char Pattern(int row, int byte) {
  // The sum wraps at 256, so row * 31 alone would repeat every 256 rows. The row >> 5 term adds 8
  // over that distance, which makes a row taken 256 too far visible as well. A start one pixel off
  // shifts every value by 21.
  return static_cast<unsigned char>(row * 31 + byte * 7 + (row >> 5));
}

// Fills the whole pitch, padding included, with the same pattern. The width does not matter here,
// and a cut that starts at the wrong byte reads values that differ from the expected ones.
std::vector<unsigned char> DeliveredPicture(int w, int h, int pitch) {
  std::vector<unsigned char> p(static_cast<size_t>(pitch) * h);
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < pitch; ++j)
      p[static_cast<size_t>(i) * pitch + j] = Pattern(i, j);
  }
  (void)w;
  return p;
}

// The interval is 1000 / fps rounded down, so 15 gives 66 and 7 gives 142. The sleep is the single
// value that every VirtualSleep of the case must have asked for.
struct PacingCase {
  int fps;
  DWORD interval;
  DWORD sleep;  // 0: none
};

TEST_F(LegacyTest, PacingKeepsTheIntervalsAndSleepsOfTheFrameRate) {
  const PacingCase cases[] = {
      {5, 200, 150},   {15, 66, 30},   {7, 142, 0},
      {10, 100, 60},   {0, 1000, 500},  // no usable rate: treated as 1 frame per second
      {-4, 1000, 500},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.fps);
    {
      std::lock_guard<std::mutex> lock(g_sleeps_mu);
      g_sleeps.clear();
    }
    // Clock and recording function are both set before StartLegacy, so the pacing already runs on
    // virtual time at its first request.
    encoder_->SetClockForTesting({VirtualTick, VirtualSleep});
    // Reads the clock without advancing it. The recorded time is thus the tick the encoder read
    // last, which lets the gaps be compared exactly and not within a tolerance.
    mgr_.clock = [] { return static_cast<unsigned long>(g_virtual_ms.load()); };
    // The manager's lists keep growing over the cases, so this count marks where the captures of
    // this case begin.
    const int before = mgr_.captures();
    StartLegacy(c.fps);
    encoder_->EnableEncode(true);
    ASSERT_TRUE(mgr_.WaitUntil([&] { return mgr_.captures() >= before + 6; }));
    // Sharing is ended before the lists are read. The number of sleeps is compared with the number
    // of captures, which only works when neither can still grow.
    encoder_->EndEncode();

    const std::vector<unsigned long> times = mgr_.capture_times();
    // Starts at the second capture of this case. The gap to the last capture of the case before
    // would span the restart and says nothing about pacing. Six captures give at least five gaps.
    for (size_t i = before + 1; i < times.size(); ++i) {
      EXPECT_EQ(times[i] - times[i - 1], c.interval) << "capture " << i;
    }
    const std::vector<DWORD> sleeps = Sleeps();
    if (c.sleep == 0) {
      EXPECT_TRUE(sleeps.empty());
    } else {
      EXPECT_EQ(sleeps.size(), times.size() - before) << "a sleep after every request";
      EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [&](DWORD s) { return s == c.sleep; }));
    }
  }
  EXPECT_TRUE(HasLine("帧率无效 0"));
  EXPECT_TRUE(HasLine("帧率无效 -4"));
}

// The same pacing as the 5 fps case above, but on GetTickCount and real sleeps. Seven captures,
// about 1.2 seconds, give at least six gaps around the nominal 200 ms.
TEST_F(LegacyTest, PacingAtFiveFramesPerSecondOnTheRealClock) {
  mgr_.clock = [] { return static_cast<unsigned long>(GetTickCount()); };
  StartLegacy(5);
  encoder_->EnableEncode(true);
  ASSERT_TRUE(mgr_.WaitUntil([&] { return mgr_.captures() >= 7; }, 5000));
  encoder_->EndEncode();
  const std::vector<unsigned long> times = mgr_.capture_times();
  std::vector<unsigned long> gaps;
  for (size_t i = 1; i < times.size(); ++i)
    gaps.push_back(times[i] - times[i - 1]);
  for (unsigned long gap : gaps)
    EXPECT_GE(gap, 195u);  // tick read just after the encoder's
  std::sort(gaps.begin(), gaps.end());
  // The upper limit holds for the median only, so a few gaps stretched by a busy machine do not
  // fail the test. With six sorted gaps this is the one at index 3. The lower limit above holds
  // for each gap.
  EXPECT_LE(gaps[gaps.size() / 2], 260u) << "median interval";
}

// Expected results of the cut. Both sides go down to a multiple of 8: 1366 x 768 becomes 1360 x
// 768. The surplus columns are split with the left half rounded down, so 6 spare pixels skip 3 and
// 5 skip 2. The pitch is width * 3 rounded up to 4 bytes (4098 to 4100), and picture_size is
// cut_width * cut_height * 3.
struct CropCase {
  int width;
  int height;
  int cut_width;
  int cut_height;
  int pitch;  // of the delivered picture
  int skip;   // pixels cut at the start of each row
  int picture_size;
  bool copied;  // through the crop buffer
  int encode_width;
  int encode_height;
};

// Feeds format and picture straight into the handler methods on the test's own thread, without
// EnableEncode. The converter's records can therefore be checked as soon as each call returns. The
// encode size is separate from the cut: 1400 x 1048 goes into the converter whole and comes out as
// 1360 x 768.
TEST_F(LegacyTest, FormatsAreCutToMultiplesOfEight) {
  const CropCase cases[] = {
      {1366, 768, 1360, 768, 4100, 3, 3133440, true, 1360, 768},
      {1365, 770, 1360, 768, 4096, 2, 3133440, true, 1360, 768},
      {1400, 1050, 1400, 1048, 4200, 0, 4401600, false, 1360, 768},
      {1283, 720, 1280, 720, 3852, 1, 2764800, true, 1280, 720},
  };
  StartLegacy();
  // For a cut picture the recorded pointer leads into a buffer of the encoder, not of the test, so
  // the bytes are compared on a copy the fake takes during the conversion.
  converters_.keep_sources = true;
  for (const CropCase& c : cases) {
    SCOPED_TRACE(c.width);
    const int inits_before = static_cast<int>(converters_.inits().size());
    const int converts_before = converters_.converts();
    ScreenCaptureFormat f = Format(c.width, c.height);
    // The record set up here has no row length. The pitch reaches the encoder only within the
    // total size, for example 4100 * 768.
    encoder_->OnCaptureFormat(&f, c.pitch * c.height);

    const std::vector<ConverterInitCall> inits = converters_.inits();
    ASSERT_EQ(static_cast<int>(inits.size()), inits_before + 1);
    const ConverterInitCall& init = inits.back();
    EXPECT_EQ(init.bih.biWidth, c.cut_width);
    EXPECT_EQ(init.bih.biHeight, c.cut_height);
    EXPECT_EQ(init.bih.biBitCount, 24);
    EXPECT_EQ(static_cast<int>(init.bih.biSizeImage), c.picture_size);
    EXPECT_EQ(init.width, c.encode_width);
    EXPECT_EQ(init.height, c.encode_height);
    EXPECT_EQ(init.flag, 1);

    const std::vector<unsigned char> picture = DeliveredPicture(c.width, c.height, c.pitch);
    encoder_->OnCaptureFrame(const_cast<unsigned char*>(picture.data()));
    ASSERT_EQ(converters_.converts(), converts_before + 1);
    EXPECT_EQ(converters_.convert_sizes().back(), c.picture_size);
    const unsigned char* given = converters_.convert_pointers().back();
    // 1400 pixels are 4200 bytes, already a multiple of 4, and no column is cut. The rows lie as
    // the converter needs them, and dropping the last two of 1050 rows takes no copying.
    if (!c.copied) {
      EXPECT_EQ(given, picture.data()) << "used in place: its first rows";
      continue;
    }
    EXPECT_NE(given, picture.data());
    const std::vector<unsigned char> cut = converters_.sources().back();
    ASSERT_EQ(static_cast<int>(cut.size()), c.picture_size);
    // Rows in the crop buffer follow each other without padding: 4080 bytes for 1360 pixels,
    // against 4100 in the delivered picture.
    const int row_bytes = c.cut_width * 3;
    int mismatches = 0;
    for (int i = 0; i < c.cut_height; ++i) {
      for (int k = 0; k < row_bytes; ++k) {
        // Row i of the cut is row i of the delivery, so surplus rows go at the bottom. For 1366
        // pixels, byte 0 of a cut row must be byte 9 of the delivered row. Mismatches are counted,
        // because a check per byte could report millions of failures.
        if (cut[static_cast<size_t>(i) * row_bytes + k] != Pattern(i, c.skip * 3 + k))
          ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The comparison is made with the stored record, which holds the size after the cut. 1280 x 720 is
// stored unchanged and matches when reported again. 1366 x 768 is stored as 1360 x 768, so both of
// its reports rebuild, taking the creations from 1 to 3.
TEST_F(LegacyTest, OnlyAChangedFormatRebuildsCodecAndConverter) {
  StartLegacy();
  ScreenCaptureFormat f720 = Format(1280, 720);
  encoder_->OnCaptureFormat(&f720, 1280 * 720 * 3);
  encoder_->OnCaptureFormat(&f720, 1280 * 720 * 3);
  EXPECT_EQ(codec_.creates().size(), 1u) << "equal format: nothing happens";

  ScreenCaptureFormat f1366 = Format(1366, 768);
  encoder_->OnCaptureFormat(&f1366, 4100 * 768);
  encoder_->OnCaptureFormat(&f1366, 4100 * 768);
  EXPECT_EQ(codec_.creates().size(), 3u) << "a cut format never equals the stored one";
  // Three creations with one live handle: each rebuild gave up the codec it replaced.
  EXPECT_EQ(codec_.live_handles(), 1);
  EXPECT_EQ(converters_.live(), 1);

  // A null format leaves the current set-up in use, and a null picture does not get as far as the
  // converter.
  encoder_->OnCaptureFormat(nullptr, 0);
  encoder_->OnCaptureFrame(nullptr);
  EXPECT_EQ(codec_.creates().size(), 3u);
  EXPECT_EQ(converters_.converts(), 0);
  encoder_->EndEncode();
  EXPECT_EQ(codec_.live_handles(), 0);
  EXPECT_EQ(converters_.live(), 0);
}

// Equal records are not enough to skip the set-up, since the row length counts too. The second
// report brings creation number 2, and the repeated one after the picture adds none.
TEST_F(LegacyTest, NarrowerPictureOfTheCutSizeIsTakenIntoUse) {
  StartLegacy();
  converters_.keep_sources = true;
  ScreenCaptureFormat wide = Format(1366, 768);
  encoder_->OnCaptureFormat(&wide, 4100 * 768);
  // A 1360-wide screen reports the record that the cut of 1366 stored: its pictures have
  // 4080-byte rows and must not be cut as 4100-byte ones.
  ScreenCaptureFormat narrow = Format(1360, 768);
  encoder_->OnCaptureFormat(&narrow, 4080 * 768);
  EXPECT_EQ(codec_.creates().size(), 2u);
  std::vector<unsigned char> picture = DeliveredPicture(1360, 768, 4080);
  encoder_->OnCaptureFrame(picture.data());
  ASSERT_EQ(converters_.converts(), 1);
  EXPECT_EQ(converters_.convert_pointers().back(), picture.data()) << "used in place";
  EXPECT_EQ(converters_.convert_sizes().back(), 4080 * 768);
  // Taken into use, the same record is equal from now on.
  encoder_->OnCaptureFormat(&narrow, 4080 * 768);
  EXPECT_EQ(codec_.creates().size(), 2u);
  encoder_->EndEncode();
}

// The picture is only 8 rows high and 4100 bytes wide per row, so it needs the crop buffer. The
// first delivery fills that buffer. The second cannot be read, leaves it untouched, and the old
// content is converted again.
TEST_F(LegacyTest, UnreadablePictureEncodesThePreviousCut) {
  StartLegacy();
  converters_.keep_sources = true;
  ScreenCaptureFormat f = Format(1366, 8);
  encoder_->OnCaptureFormat(&f, 4100 * 8);
  const std::vector<unsigned char> picture = DeliveredPicture(1366, 8, 4100);
  encoder_->OnCaptureFrame(const_cast<unsigned char*>(picture.data()));

  const size_t length = 4100 * 8;
#ifdef _WIN32
  void* unreadable = VirtualAlloc(nullptr, length, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(unreadable, nullptr);
#else
  // The pages exist but every read of them faults, so the encoder has to find out before it
  // copies. A failed mmap returns MAP_FAILED, which is not null.
  void* unreadable = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
#endif
  // Drops the lines of the readable picture, so the match below can only come from the unreadable
  // one.
  log_.Clear();
  encoder_->OnCaptureFrame(static_cast<unsigned char*>(unreadable));
#ifdef _WIN32
  VirtualFree(unreadable, 0, MEM_RELEASE);
#else
  munmap(unreadable, length);
#endif
  EXPECT_TRUE(HasExactLine("DEBUG", "pDib IsBadReadPtr true"));
  const auto sources = converters_.sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1], sources[0]);
  EXPECT_EQ(sink_.count(), 3u) << "both pictures were encoded and sent (format, key, frame)";
}

// A converter that throws and one that returns null end the same way: one log line, no packet, and
// the next picture is tried afresh. throw_next_convert is not reset by the test, whereas
// null_convert holds until it is cleared.
TEST_F(LegacyTest, ConversionFailuresDropOnePicture) {
  StartLegacy();
  ScreenCaptureFormat f = Format(64, 32);
  encoder_->OnCaptureFormat(&f, 64 * 32 * 3);
  std::vector<unsigned char> picture(64 * 32 * 3, 9);

  converters_.throw_next_convert = true;
  encoder_->OnCaptureFrame(picture.data());
  EXPECT_TRUE(HasExactLine("DEBUG", "屏幕共享编码失败"));
  EXPECT_EQ(sink_.count(), 0u);

  converters_.null_convert = true;
  encoder_->OnCaptureFrame(picture.data());
  EXPECT_EQ(sink_.count(), 0u);
  EXPECT_EQ(CountLines("屏幕共享编码失败"), 2);

  converters_.null_convert = false;
  encoder_->OnCaptureFrame(picture.data());
  // Neither dropped picture reached the codec. The third is frame 0 of the handle and hence a key
  // frame, with the format packet ahead of it.
  EXPECT_EQ(sink_.count(), 2u) << "format packet and key frame";
}

// Without a format there is no picture size, codec or converter to work with. The picture has to
// be refused before any of its 64 bytes is encoded.
TEST_F(LegacyTest, PictureBeforeAnyFormatIsDropped) {
  StartLegacy();
  std::vector<unsigned char> picture(64, 1);
  encoder_->OnCaptureFrame(picture.data());
  EXPECT_TRUE(HasExactLine("DEBUG", "屏幕共享编码失败"));
  EXPECT_EQ(sink_.count(), 0u);
  EXPECT_EQ(codec_.encodes().size(), 0u);
}

TEST_F(LegacyTest, ManagerDeliversThroughTheHandlerWhileSharing) {
  // The manager reports its format from Initialize and a picture at every request.
  mgr_.report_format = true;
  mgr_.format = Format(1366, 768);
  mgr_.format_size = 4100 * 768;
  mgr_.picture = DeliveredPicture(1366, 768, 4100);
  StartLegacy(15);
  encoder_->EnableEncode(true);
  // Four packets stand for three pictures: the format, then frames 0, 1 and 2. The fake codec
  // makes every third frame a key frame, so frame 0 is one and frame 1 is not.
  ASSERT_TRUE(sink_.WaitForPackets(4));
  encoder_->EndEncode();
  const auto packets = sink_.packets();
  EXPECT_EQ(packets[0].kind, SCREEN_DATA_FORMAT);
  EXPECT_EQ(packets[1].kind, SCREEN_DATA_KEYFRAME);
  EXPECT_EQ(packets[2].kind, SCREEN_DATA_FRAME);
  // 1360 x 768 in the format packet.
  EXPECT_EQ(packets[0].bytes[1] | (packets[0].bytes[2] << 8), 1360);
  // Low byte first: 768 is 0x0300, so byte 3 is 0 and byte 4 is 3.
  EXPECT_EQ(packets[0].bytes[3] | (packets[0].bytes[4] << 8), 768);
}

TEST_F(LegacyTest, HostDesktopReportNeverMeetsAPictureOfAnotherFormat) {
  // The manager captures at 640 x 480; the screen has just grown, and the host reports the
  // new desktop before the manager's next picture, of the old size, arrives.
  mgr_.report_format = true;
  mgr_.format = Format(640, 480);
  mgr_.format_size = 640 * 480 * 3;
  mgr_.picture = DeliveredPicture(640, 480, 640 * 3);
  StartLegacy(15);
  encoder_->EnableEncode(true);
  ASSERT_TRUE(sink_.WaitForPackets(2));
  // Any desktop size other than the manager's: Windows has its own, never 640 x 480 here.
  if (!UseDesktopSize(1920, 1080)) {
    // A desktop of the manager's own size would make the report below change nothing, and the test
    // would pass without proving its point.
    ASSERT_FALSE(UseDesktopSize(640, 480));
  }
  encoder_->UpdateDesktopFormat(0, 0);
  const int captures = mgr_.captures();
  // The first further capture may already have been under way when the desktop was reported. The
  // second was requested after it, so the report has been dealt with by then.
  ASSERT_TRUE(mgr_.WaitUntil([&] { return mgr_.captures() >= captures + 2; }));
  encoder_->EndEncode();
  EXPECT_EQ(mgr_.refreshes(), 1) << "the manager reports the format again, between pictures";
  // Each converted picture has 921600 bytes. Had the desktop size been taken over at once, a
  // buffer of that length would have been read as a larger picture. The refreshed format equals
  // the stored one, hence the single codec creation below.
  for (int size : converters_.convert_sizes())
    EXPECT_EQ(size, 640 * 480 * 3);
  EXPECT_EQ(codec_.creates().size(), 1u);
}

}  // namespace
}  // namespace kse::test
