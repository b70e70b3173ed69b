// GetPrivateProfileStringA / GetPrivateProfileIntA on INI files written by the tests.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "win32/kernel.h"
#include "win32/profile.h"

namespace kse {
namespace {

// Each test gets a folder of its own, and path_ names a file that does not exist until the test
// calls Write.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array,
    // and it holds the real folder name afterwards.
    char pattern[] = "/tmp/kse_profile_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/test.ini";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only empty folders. A test that creates another
    // file in dir_ has to delete it itself.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  void Write(const std::string& text) {
    // Opening with "wb" empties an existing file, so each Write replaces the whole text. The loops
    // over cases and the test for fresh reads depend on that.
    FILE* file = fopen(path_.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
    fclose(file);
  }

  std::string dir_;
  std::string path_;
};

// Most lines back a case in StringsAnswerLikeWindows, and their order matters: the first DUP wins,
// and [videorecord] repeats [VideoRecord] apart from case, so the keys below it must stay out of
// reach.
const char kSample[] =
    "; settings of the sample\n"
    "[VideoRecord]\n"
    "  screenParam  =  1  \n"
    "Name = Kelo Share\n"
    "quoted = \"  padded  \"\n"
    "half = \"open\n"
    "inline = value ; not a comment\n"
    "   ; indented comment = 5\n"
    "empty =\n"
    "dup = first\n"
    "DUP = second\n"
    "no equals sign here\n"
    "=orphan value\n"
    "[ Other ]\n"
    "Name = other\n"
    "[videorecord]\n"
    "late = from the second section\n"
    "Name = ignored\n";

TEST_F(ProfileTest, StringsAnswerLikeWindows) {
  Write(kSample);
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    const char* fallback;
    DWORD size;
    const char* text;
    DWORD result;
  };
  // The result counts the characters stored without the terminator: "Kelo Share" with size 5
  // leaves room for "Kelo" and gives 4, and size 1 leaves room for the terminator alone and gives
  // 0. Blanks around a value go before its quotes do, so the quoted value keeps 2 + 6 + 2 = 10
  // characters. An empty value counts as found and gives "" instead of the default "d".
  const Case cases[] = {
      {"trimmed name and value", "VideoRecord", "screenParam", "d", 64, "1", 1},
      {"inner spaces stay", "VideoRecord", "Name", "d", 64, "Kelo Share", 10},
      {"section and key without case", "VIDEORECORD", "nAmE", "d", 64, "Kelo Share", 10},
      {"double quotes go, inner spaces stay", "VideoRecord", "quoted", "d", 64, "  padded  ", 10},
      {"a lone quote stays", "VideoRecord", "half", "d", 64, "\"open", 5},
      {"';' inside a line is text", "VideoRecord", "inline", "d", 64, "value ; not a comment",
       21},
      {"indented comment holds no key", "VideoRecord", "; indented comment", "d", 64, "d", 1},
      {"empty value is found", "VideoRecord", "empty", "d", 64, "", 0},
      {"first duplicate key wins", "VideoRecord", "dup", "d", 64, "first", 5},
      {"line without '=' holds no key", "VideoRecord", "no equals sign here", "d", 64, "d", 1},
      {"second section of a name is not read", "VideoRecord", "late", "d", 64, "d", 1},
      {"spaces inside the brackets", "other", "name", "d", 64, "other", 5},
      {"missing key gives default", "VideoRecord", "absent", "fallback", 64, "fallback", 8},
      {"missing section gives default", "Nothing", "Name", "fallback", 64, "fallback", 8},
      {"default loses trailing blanks", "Nothing", "Name", "pad  \t", 64, "pad", 3},
      {"null default is empty", "Nothing", "Name", nullptr, 64, "", 0},
      {"value cut to size - 1", "VideoRecord", "Name", "d", 5, "Kelo", 4},
      {"value cut at size 1", "VideoRecord", "Name", "d", 1, "", 0},
      {"default cut to size - 1", "Nothing", "Name", "fallback", 4, "fal", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[80];
    // The filler makes a write beyond the given size visible. The buffer is longer than the
    // largest size, 64, so buffer[c.size] is a valid guard byte in every case.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(GetPrivateProfileStringA(c.section, c.key, c.fallback, buffer, c.size,
                                       path_.c_str()),
              c.result);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(buffer[c.size], 'x');
  }
}

TEST_F(ProfileTest, IntegersAnswerLikeWindows) {
  struct Case {
    const char* line;  // written under [s]; empty: no key line at all
    int fallback;
    int expected;
  };
  // The fallback 7 is expected only where the key is missing or its value is blank; text without
  // leading digits gives 0 instead. Large numbers keep their low 32 bits: 99999999999 - 23 *
  // 4294967296 = 1215752191.
  const Case cases[] = {
      {"", 7, 7},                       // missing key
      {"k=", 7, 7},                     // empty value
      {"k=   ", 7, 7},                  // only blanks
      {"k=12", 7, 12},
      {"k=  12abc", 7, 12},
      {"k=-5", 7, -5},
      {"k=+8", 7, 8},
      {"k=3.7", 7, 3},
      {"k=0x10", 7, 16},
      {"k=0XfF", 7, 255},
      {"k=-0x10", 7, -16},
      {"k=0x", 7, 0},
      {"k=010", 7, 10},                 // no octal
      {"k=abc", 7, 0},
      {"k=-", 7, 0},
      {"k=--3", 7, 0},
      {"k=+-3", 7, 0},
      {"k=\"42\"", 7, 42},              // quotes go first
      {"k=2147483647", 7, 2147483647},
      {"k=4294967295", 7, -1},          // beyond 31 bits: the UINT reads back as -1
      {"k=4294967296", 7, 0},           // 2^32 wraps to 0
      {"k=4294967301", 7, 5},           // 2^32 + 5
      {"k=99999999999", 7, 1215752191}, // 99999999999 mod 2^32
      {"K = 9", 7, 9},                  // key without case, blanks trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // An empty case line leaves just a blank line under [s], which stands for the missing key.
    Write(std::string("[s]\n") + c.line + "\n");
    // The function returns an unsigned value, so the cast is needed to compare negative numbers
    // such as -5.
    EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("s", "k", c.fallback, path_.c_str())),
              c.expected);
  }
}

TEST_F(ProfileTest, MissingFileGivesTheDefaults) {
  const std::string missing = dir_ + "/absent.ini";
  // The old contents prove that the default is really copied into the buffer when the file cannot
  // be opened.
  char buffer[16] = "junk";
  SetLastError(0);
  EXPECT_EQ(GetPrivateProfileStringA("s", "k", "dflt", buffer, sizeof(buffer), missing.c_str()),
            4u);
  EXPECT_STREQ(buffer, "dflt");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("s", "k", -3, missing.c_str())), -3);
  // A folder is no file either.
  EXPECT_EQ(GetPrivateProfileIntA("s", "k", 11, dir_.c_str()), 11u);
}

TEST_F(ProfileTest, CrlfFilesAndAByteOrderMark) {
  // The three bytes in front are the UTF-8 byte order mark; unless they are skipped, the first
  // line does not begin with a bracket and [appinfo] is not found. The carriage returns must go
  // too, or "Folder A" would count 9 characters instead of 8.
  Write("\xEF\xBB\xBF[appinfo]\r\nAPPDataPath=Folder A\r\nnumber = 0x20\r\n\r\n[b]\r\nx=1\r\n");
  char buffer[64];
  EXPECT_EQ(GetPrivateProfileStringA("appinfo", "APPDataPath", "", buffer, sizeof(buffer),
                                     path_.c_str()),
            8u);
  EXPECT_STREQ(buffer, "Folder A");
  EXPECT_EQ(GetPrivateProfileIntA("appinfo", "number", 0, path_.c_str()), 32u);
  EXPECT_EQ(GetPrivateProfileIntA("b", "x", 0, path_.c_str()), 1u);
}

TEST_F(ProfileTest, ALastLineWithoutNewlineCounts) {
  Write("[s]\nk=5");
  EXPECT_EQ(GetPrivateProfileIntA("s", "k", 0, path_.c_str()), 5u);
}

// A cache that outlives a call would fail here: the second read must see 2, and once the file is
// deleted the default 9 must come back.
TEST_F(ProfileTest, EveryCallReadsTheFileAfresh) {
  Write("[s]\nk=1\n");
  EXPECT_EQ(GetPrivateProfileIntA("s", "k", 0, path_.c_str()), 1u);
  Write("[s]\nk=2\n");
  EXPECT_EQ(GetPrivateProfileIntA("s", "k", 0, path_.c_str()), 2u);
  unlink(path_.c_str());
  EXPECT_EQ(GetPrivateProfileIntA("s", "k", 9, path_.c_str()), 9u);
}

// With a null section (key) name the call lists the section (key) names, each with its
// terminator, and one more zero at the end.
TEST_F(ProfileTest, NullNamesListSectionsAndKeys) {
  Write("[one]\na=1\nB=2\na=3\n[Two]\nc=4\n[ONE]\nd=5\n");
  struct Case {
    const char* what;
    const char* section;
    DWORD size;
    std::string list;
    DWORD result;
  };
  // The explicit lengths keep the embedded zeros in the expected strings. The result leaves out
  // the final zero: "one" and "Two" with their terminators make 8. Names that differ only in case
  // are listed once, and the keys of the second [ONE] are not added. With size 7 the list is cut
  // to 5 bytes so that two zeros still fit. A missing section gives an empty list, not the
  // default.
  const Case cases[] = {
      {"sections", nullptr, 64, std::string("one\0Two\0\0", 9), 8},
      {"keys of the first section", "ONE", 64, std::string("a\0B\0\0", 5), 4},
      {"sections cut", nullptr, 7, std::string("one\0T\0\0", 7), 5},
      {"keys of a missing section", "none", 64, std::string("\0", 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[64];
    memset(buffer, 'x', sizeof(buffer));
    const DWORD n =
        GetPrivateProfileStringA(c.section, nullptr, "dflt", buffer, c.size, path_.c_str());
    EXPECT_EQ(n, c.result);
    // Comparing a counted string checks the zeros between and after the names, where a C string
    // comparison would stop at the first name.
    EXPECT_EQ(std::string(buffer, c.list.size()), c.list);
  }
}

}  // namespace
}  // namespace kse
