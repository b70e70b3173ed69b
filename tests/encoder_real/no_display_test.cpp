// The encoder with the real capture libraries where no display can be reached: the start
// fails with the legacy manager's log line, on the forced legacy path and after the new
// path declined.
#include <stdlib.h>

#include <string>
#include <vector>

#include "share_fixture.h"

namespace kse::real_test {
namespace {

// "DEBUG [ScreenShareEncode.cpp:N] <text>" with any line number N.
bool IsExactLine(const std::string& line, const std::string& gbk_text) {
  // A line passes only when the whole of it fits: in "DEBUG [ScreenShareEncode.cpp:12] <text>" the
  // digits 1 and 2 are stepped over and the rest is compared to its end, so a longer message that
  // merely contains the text does not count.
  const std::string head = "DEBUG [ScreenShareEncode.cpp:";
  if (line.compare(0, head.size(), head) != 0)
    return false;
  size_t i = head.size();
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9')
    ++i;
  // At least one digit is required, so "cpp:]" is refused.
  if (i == digits)
    return false;
  return line.substr(i) == "] <" + gbk_text + ">";
}

// The cases change DISPLAY for the whole process, so the value found at set-up is kept and put
// back for later tests.
class NoDisplayTest : public ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    const char* now = getenv("DISPLAY");
    // Kept apart from the value, since a DISPLAY that is set but empty differs from one that is
    // unset.
    had_display_ = now != nullptr;
    if (now != nullptr)
      saved_display_ = now;
  }
  void TearDown() override {
    ShareTest::TearDown();
    if (had_display_)
      setenv("DISPLAY", saved_display_.c_str(), 1);
  }
  static void SetDisplay(const char* value) {
    if (value == nullptr)
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", value, 1);
  }
  bool had_display_ = false;
  std::string saved_display_;
};

TEST_F(NoDisplayTest, StartFailsWithTheInitializeLine) {
  struct Case {
    const char* name;
    const char* display;  // null: unset
    bool force_legacy;
  } cases[] = {
      {"unset, legacy forced", nullptr, true},
      {"dead display, legacy forced", ":59999", true},
      {"unset, new path declines", nullptr, false},
      {"dead display, new path declines", ":59999", false},
  };
  const std::string initialize = kse::testing::Gbk("m_pScreenCaptureMgr->Initialize 失败");
  const std::string fallback = kse::testing::Gbk("初始化新的屏幕捕获方式失败，切换为旧的方式");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDisplay(c.display);
    // The version and the setting change together: 6.1 with useDxgiOrDriver=0 for the legacy path,
    // 6.2 with 1 for the new one.
    Win32Test_SetVersion(6, c.force_legacy ? 1 : 2);
    settings_->Write({c.force_legacy ? "useDxgiOrDriver=0" : "useDxgiOrDriver=1"});
    // Cleared for each case, so the counts below are of this start alone.
    log_.Clear();
    auto encoder = std::make_unique<CScreenShareEncode>();
    encoder->SetDataTran(&sink_);
    EXPECT_EQ(encoder->StartEncode(3, 37, 5, 0, nullptr), 0);
    const std::vector<std::string> lines = log_.Lines();
    int initialize_lines = 0, fallback_lines = 0;
    for (const std::string& line : lines) {
      initialize_lines += IsExactLine(line, initialize);
      fallback_lines += IsExactLine(line, fallback);
    }
    // Exactly one on both routes, because a declined new path still ends in the legacy manager's
    // failed start.
    EXPECT_EQ(initialize_lines, 1);
    EXPECT_EQ(fallback_lines, c.force_legacy ? 0 : 1);
    encoder->EnableEncode(true);  // idle: nothing to run
    encoder->EndEncode();
    encoder.reset();
    // The sink is shared by the cases and not cleared, so a packet from an earlier case would show
    // here too.
    EXPECT_EQ(sink_.Count(), 0u);
  }
}

}  // namespace
}  // namespace kse::real_test
