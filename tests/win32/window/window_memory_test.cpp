// Window creation, queries and messages of memory windows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "test_pictures.h"

namespace kse::testing {
namespace {

// Exercises memory windows through the Win32 calls for creation, geometry, messages, device
// contexts and dead handles. Tests that look at messages give their window RecordingProc, which
// appends one Received per call to the global g_received, and then compare the list's length and
// entries. The fixture empties that list before each test, so counts start at zero.
struct Received {
  HWND hwnd;
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
};
std::vector<Received> g_received;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  g_received.push_back({hwnd, msg, wparam, lparam});
  // The entry is stored before the reply is chosen, so messages passed on to DefWindowProcA are
  // recorded too. The reply 77 lets a caller tell that this procedure answered.
  return msg == WM_USER + 110 ? 77 : DefWindowProcA(hwnd, msg, wparam, lparam);
}

class WindowMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CreationRefusesBadArguments relies on this: its last window must fail for want of a display.
    unsetenv("DISPLAY");
    g_received.clear();
  }
};

TEST_F(WindowMemoryTest, GeometryOfAMemoryWindow) {
  HWND hwnd = MakeMemoryWindow(320, 200, 30, 40);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(IsWindow(hwnd));
  RECT r;
  ASSERT_TRUE(GetClientRect(hwnd, &r));
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, 320);
  EXPECT_EQ(r.bottom, 200);
  POINT p = {5, 6};
  // Client point (5, 6) plus the window position (30, 40) gives (35, 46), so the client area
  // starts at the window's own corner.
  ASSERT_TRUE(ClientToScreen(hwnd, &p));
  EXPECT_EQ(p.x, 35);
  EXPECT_EQ(p.y, 46);
  // All four edges move by (35, 46): left 0 becomes 35 and bottom 200 becomes 246.
  ASSERT_TRUE(OffsetRect(&r, p.x, p.y));
  EXPECT_EQ(r.left, 35);
  EXPECT_EQ(r.bottom, 246);
  ASSERT_TRUE(MoveWindow(hwnd, 1, 2, 50, 60, TRUE));
  ASSERT_TRUE(GetClientRect(hwnd, &r));
  EXPECT_EQ(r.right, 50);
  EXPECT_EQ(r.bottom, 60);
  // ReadWindow returns an empty result on failure, so 3000 pixels also prove that the read worked
  // at the new size.
  EXPECT_EQ(ReadWindow(hwnd).pixels.size(), 50u * 60u);
  DestroyWindow(hwnd);
}

TEST_F(WindowMemoryTest, ClassBackgroundIsTheFirstContent) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "kse-background";
  wc.hbrBackground = CreateSolidBrush(RGB(10, 20, 30));
  ASSERT_NE(RegisterClassA(&wc), 0);
  EXPECT_EQ(RegisterClassA(&wc), 0) << "the name is taken";
  HWND hwnd = CreateWindowExA(WS_EX_LAYER_MEMORY, "KSE-Background", "", 0, 0, 0, 3, 2, nullptr,
                              nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr) << "class names compare case-insensitively";
  // RGB() keeps red in the low byte while the pixels read back as 0x00RRGGBB, so (10, 20, 30) must
  // appear as 0x0A141E.
  for (DWORD p : ReadWindow(hwnd).pixels) EXPECT_EQ(p, 0x0A141Eu);
  DestroyWindow(hwnd);
  EXPECT_TRUE(UnregisterClassA("kse-background", nullptr));
  EXPECT_EQ(CreateWindowExA(WS_EX_LAYER_MEMORY, "kse-background", "", 0, 0, 0, 3, 2, nullptr,
                            nullptr, nullptr, nullptr),
            nullptr);
}

TEST_F(WindowMemoryTest, CreationRefusesBadArguments) {
  // Class names come from a process-wide counter, so kse-test-1 is registered by now, by this call
  // at the latest. Without it the size cases would fail as unknown classes instead.
  ASSERT_NE(MakeMemoryWindow(1, 1), nullptr);
  struct Case {
    const char* name;
    const char* cls;
    int w, h;
  } cases[] = {{"unknown class", "kse-none", 10, 10},
               {"zero width", "kse-test-1", 0, 10},
               {"negative height", "kse-test-1", 10, -3},
               {"too wide", "kse-test-1", 40000, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateWindowExA(WS_EX_LAYER_MEMORY, c.cls, "", 0, 0, 0, c.w, c.h, nullptr, nullptr,
                              nullptr, nullptr),
              nullptr);
  }
  // Class and size are valid here; only the missing WS_EX_LAYER_MEMORY style differs from a
  // creation that works.
  EXPECT_EQ(CreateWindowExA(0, "kse-test-1", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                            nullptr),
            nullptr)
      << "an X11 window needs a display";
}

TEST_F(WindowMemoryTest, SendMessageCallsTheProcedureAtOnce) {
  HWND hwnd = MakeMemoryWindow(10, 10, 0, 0, RecordingProc);
  EXPECT_EQ(SendMessageA(hwnd, WM_USER + 110, 1920, 1080), 77);
  // A count of one also shows that creating the window sent nothing to the procedure.
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].hwnd, hwnd);
  EXPECT_EQ(g_received[0].msg, 1134u);
  EXPECT_EQ(g_received[0].wparam, 1920u);
  EXPECT_EQ(g_received[0].lparam, 1080);
  EXPECT_TRUE(DestroyWindow(hwnd));
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[1].msg, static_cast<UINT>(WM_DESTROY));
  EXPECT_EQ(SendMessageA(hwnd, WM_USER + 110, 1, 2), 0);
  EXPECT_EQ(g_received.size(), 2u) << "a destroyed window gets nothing";
  EXPECT_FALSE(DestroyWindow(hwnd));
}

TEST_F(WindowMemoryTest, AVanishedWindowIsGoneEverywhere) {
  HWND hwnd = MakeMemoryWindow(10, 10, 0, 0, RecordingProc);
  SetWindowLongPtrA(hwnd, GWLP_USERDATA, 1234);
  EXPECT_EQ(GetWindowLongPtrA(hwnd, GWLP_USERDATA), 1234);
  ASSERT_TRUE(Win32Test_VanishWindow(hwnd));
  RECT r;
  POINT p = {0, 0};
  // A preset value shows whether the failing call below writes to its output.
  DWORD pid = 0xFFFFFFFF;
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(GetDC(hwnd), nullptr);
  EXPECT_FALSE(GetClientRect(hwnd, &r));
  EXPECT_FALSE(ClientToScreen(hwnd, &p));
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), 0u);
  EXPECT_EQ(pid, 0xFFFFFFFFu);
  EXPECT_EQ(SendMessageA(hwnd, WM_USER, 0, 0), 0);
  EXPECT_TRUE(g_received.empty()) << "no WM_DESTROY, no message";
}

TEST_F(WindowMemoryTest, ADCOutlivesItsVanishedWindowHarmlessly) {
  HWND hwnd = MakeMemoryWindow(10, 10);
  HDC dc = GetDC(hwnd);
  ASSERT_NE(dc, nullptr);
  // The DC has to be taken before this, since GetDC returns null for a vanished window.
  Win32Test_VanishWindow(hwnd);
  RECT r = {0, 0, 10, 10};
  HBRUSH brush = CreateSolidBrush(0);
  EXPECT_EQ(FillRect(dc, &r, brush), 0);
  const Dib dib = MakeDib(4, 4, 32);
  EXPECT_EQ(StretchDIBits(dc, 0, 0, 4, 4, 0, 0, 4, 4, dib.bits.data(), &dib.info, DIB_RGB_COLORS,
                          SRCCOPY),
            0);
  // The DC still has to be given back by its holder, and the release succeeds although the window
  // is gone.
  EXPECT_EQ(ReleaseDC(hwnd, dc), 1);
  DeleteObject(brush);
}

TEST_F(WindowMemoryTest, OwnerOfAMemoryWindowIsThisProcess) {
  HWND hwnd = MakeMemoryWindow(10, 10);
  DWORD pid = 0xFFFFFFFF;
  EXPECT_NE(GetWindowThreadProcessId(hwnd, &pid), 0u);
  EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
  EXPECT_NE(GetWindowThreadProcessId(hwnd, nullptr), 0u);
  DestroyWindow(hwnd);
}

TEST_F(WindowMemoryTest, HandlesThatNameNoWindow) {
  DWORD pid = 0xFFFFFFFF;
  const HWND handles[] = {nullptr, reinterpret_cast<HWND>(0x40001234),
                          reinterpret_cast<HWND>(0x12345678), reinterpret_cast<HWND>(~0ull)};
  for (HWND h : handles) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(GetWindowThreadProcessId(h, &pid), 0u);
    if (h != nullptr) {
      EXPECT_EQ(GetDC(h), nullptr);  // GetDC(NULL) is the screen
    }
    EXPECT_EQ(SendMessageA(h, WM_USER, 0, 0), 0);
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_FALSE(Win32Test_VanishWindow(h));
  }
  // pid is set once before the loop, so this one check covers the failed lookups of all four
  // handles.
  EXPECT_EQ(pid, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace kse::testing
