// The ration of log lines that peers cause: per second of the clock, and summed up after.
#include <stdio.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/line_ration.h"

namespace kelo_host {
namespace {

// What the ration wrote, read back from its file.
std::string Written(FILE* file) {
  fflush(file);
  rewind(file);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), file)) > 0;)
    text.append(buffer, n);
  return text;
}

TEST(LineRation, AFloodKeepsItsFirstLinesOfEachSecondAndSumsUpTheRest) {
  struct Case {
    const char* name;
    std::vector<int64_t> times_ms;  // one line "line <i>" at each
    int64_t flush_at_ms;
    std::string expected;
  } cases[] = {
      {"within the ration", {0, 10, 999}, 2000, "line 0\nline 1\nline 2\n"},
      {"a flood in one second",
       {100, 101, 102, 103, 104, 105},
       1000,
       "line 0\nline 1\nline 2\nx: 3 more things in the last second\n"},
      {"the summary comes before the next second's lines",
       {0, 1, 2, 3, 1500, 1501},
       1600,
       "line 0\nline 1\nline 2\nx: 1 more things in the last second\nline 4\nline 5\n"},
      {"no summary while the second runs", {0, 1, 2, 3}, 999, "line 0\nline 1\nline 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    {
      LineRation ration(file, 3, "x", "things");
      for (size_t i = 0; i < c.times_ms.size(); ++i)
        ration.Print(c.times_ms[i], "line " + std::to_string(i));
      ration.Flush(c.flush_at_ms);
    }
    EXPECT_EQ(Written(file), c.expected);
    fclose(file);
  }
}

TEST(LineRation, TwentySevenThousandLinesASecondBecomeAFewLines) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  LineRation ration(file, 5, "kelo-share", "connections dropped");
  // Ten seconds at 27,000 lines a second.
  for (int64_t i = 0; i < 270000; ++i)
    ration.Print(i * 10 / 270, "kelo-share: connection from 127.0.0.1:40000 dropped: junk");
  ration.Flush(10000);
  const std::string text = Written(file);
  fclose(file);
  size_t lines = 0;
  for (char ch : text)
    lines += ch == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 60u) << text;  // 5 lines and one summary for each of the ten seconds
  EXPECT_NE(text.find("kelo-share: 26995 more connections dropped in the last second\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kelo_host
