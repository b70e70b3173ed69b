/* An independent Windows host of KeloScreenEncode.dll, written in C from the interface tables
 * alone: it includes none of the library's headers, loads the DLL with LoadLibrary, takes the
 * four entry points by ordinal and calls every operation through its slot in the object's
 * table, with the callee-pops, this-in-ECX convention of member functions (__thiscall), as a
 * host built with MSVC does. Its own objects (the sink, the callback) have tables of exactly
 * the slots the library may call; a slot that the library must never call records a failure.
 *
 * It shares the desktop, which shows a coloured window of its own, feeds every packet into
 * the decoder bound to a viewer window of its own, and compares the viewer's pixels; then it
 * shares the process of a child (this program with --child-window), whose window alone must
 * show, on the new capture path and on the legacy one.
 *
 * Prints a PASS or FAIL line per check; the exit code is the number of failures. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define THISCALL __attribute__((thiscall))

/* ---------------------------------------------------------------- the library's tables */

typedef struct ShareEncode ShareEncode;
typedef struct BrowseDecode BrowseDecode;

typedef struct {
  int(THISCALL* StartEncode)(ShareEncode*, int mode, int q, int fps, int param, void* record);
  void(THISCALL* EndEncode)(ShareEncode*);
  void(THISCALL* SetShareNotify)(ShareEncode*, void* notify);
  void(THISCALL* AddShareProcess)(ShareEncode*, DWORD pid, HWND hwnd);
  void(THISCALL* RemoveShareProcess)(ShareEncode*, DWORD pid);
  int(THISCALL* IsPointShared)(ShareEncode*, POINT* pt);
  int(THISCALL* IsWindowShared)(ShareEncode*, HWND hwnd);
  void(THISCALL* SetDataTran)(ShareEncode*, void* sink);
  void(THISCALL* EnableEncode)(ShareEncode*, int run); /* a bool in a 32-bit slot */
  void(THISCALL* UpdateDesktopFormat)(ShareEncode*, int reserved1, int reserved2);
  unsigned char(THISCALL* ResetEncoder)(ShareEncode*); /* a bool in AL */
  void(THISCALL* SetScreenRecord)(ShareEncode*, void* record);
} ShareEncodeTable;
struct ShareEncode {
  const ShareEncodeTable* table;
};

typedef struct {
  int(THISCALL* BeginBrowseDecode)(BrowseDecode*, HWND hwnd);
  void(THISCALL* EndBrowseDecode)(BrowseDecode*);
  void(THISCALL* InputBrowseData)(BrowseDecode*, unsigned char* data, int length, int reserved);
  void(THISCALL* SetBrowseCallback)(BrowseDecode*, void* callback);
  void(THISCALL* SetShowOffset)(BrowseDecode*, int x, int y, BOOL draw);
  void(THISCALL* SetShowMode)(BrowseDecode*, unsigned char mode);
} BrowseDecodeTable;
struct BrowseDecode {
  const BrowseDecodeTable* table;
};

typedef ShareEncode*(__cdecl* CreateEncodeFn)(void);
typedef BrowseDecode*(__cdecl* CreateDecodeFn)(void);
typedef void(__cdecl* DestroyFn)(void);

enum { kShowModeActual = 1, kBrowsePicSize = 1134, kDataFormat = 3, kDataKeyFrame = 4 };

/* ---------------------------------------------------------------- checks */

static int g_failures;

static void Check(int ok, const char* name, const char* detail) {
  printf("%s %s %s\n", ok ? "PASS" : "FAIL", name, detail ? detail : "");
  fflush(stdout);
  if (!ok)
    ++g_failures;
}

/* ---------------------------------------------------------------- the host's objects */

/* Packets the sink received, oldest first; filled on the encoder's threads. */
typedef struct Packet {
  struct Packet* next;
  int length;
  int kind;
  unsigned char bytes[1];
} Packet;

typedef struct Sink Sink;
typedef struct {
  void(THISCALL* Reserved0)(Sink*);
  void(THISCALL* Reserved1)(Sink*);
  void(THISCALL* Reserved2)(Sink*);
  void(THISCALL* Reserved3)(Sink*);
  int(THISCALL* SendScreenData)(Sink*, unsigned char* data, int length, int kind);
} SinkTable;
struct Sink {
  const SinkTable* table;
  CRITICAL_SECTION lock;
  Packet* first; /* guarded by lock */
  Packet* last;
  LONG format_packets;
  LONG key_frames;
  LONG bad_calls;
};

static void THISCALL SinkReserved(Sink* self) {
  InterlockedIncrement(&self->bad_calls);
}

static int THISCALL SinkSendScreenData(Sink* self, unsigned char* data, int length, int kind) {
  Packet* p;
  if (length <= 0 || data == NULL)
    return 0;
  p = (Packet*)malloc(sizeof(Packet) + (size_t)length);
  if (p == NULL)
    return 0;
  p->next = NULL;
  p->length = length;
  p->kind = kind;
  memcpy(p->bytes, data, (size_t)length);
  if (kind == kDataFormat)
    InterlockedIncrement(&self->format_packets);
  if (kind == kDataKeyFrame)
    InterlockedIncrement(&self->key_frames);
  EnterCriticalSection(&self->lock);
  if (self->last) {
    self->last->next = p;
  } else {
    self->first = p;
  }
  self->last = p;
  LeaveCriticalSection(&self->lock);
  return 1;
}

static const SinkTable kSinkTable = {SinkReserved, SinkReserved, SinkReserved, SinkReserved,
                                     SinkSendScreenData};

static Packet* SinkTakeAll(Sink* self) {
  Packet* all;
  EnterCriticalSection(&self->lock);
  all = self->first;
  self->first = self->last = NULL;
  LeaveCriticalSection(&self->lock);
  return all;
}

static void FreePackets(Packet* p) {
  while (p) {
    Packet* next = p->next;
    free(p);
    p = next;
  }
}

/* The decoder's callback: SendToPeer is its fourth slot; the share restarts its key frame. */
typedef struct Callback Callback;
typedef struct {
  void(THISCALL* Reserved0)(Callback*);
  void(THISCALL* Reserved1)(Callback*);
  void(THISCALL* Reserved2)(Callback*);
  int(THISCALL* SendToPeer)(Callback*, unsigned char* data, int length, int flag);
} CallbackTable;
struct Callback {
  const CallbackTable* table;
  LONG requests;
  LONG bad_requests;
  LONG bad_calls;
};

static void THISCALL CallbackReserved(Callback* self) {
  InterlockedIncrement(&self->bad_calls);
}

static int THISCALL CallbackSendToPeer(Callback* self, unsigned char* data, int length, int flag) {
  static const unsigned char kRequest[5] = {'1', '2', '3', '4', 0};
  if (length != 5 || flag != 1 || memcmp(data, kRequest, 5) != 0) {
    InterlockedIncrement(&self->bad_requests);
  }
  InterlockedIncrement(&self->requests);
  return 1;
}

static const CallbackTable kCallbackTable = {CallbackReserved, CallbackReserved, CallbackReserved,
                                             CallbackSendToPeer};

/* ---------------------------------------------------------------- windows */

static LONG g_picture_width, g_picture_height; /* from WM_BROWSE_PICSIZE */

static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case kBrowsePicSize:
      g_picture_width = (LONG)wparam;
      g_picture_height = (LONG)lparam;
      return 0;
    case WM_CLOSE:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

static void Pump(int ms) {
  DWORD end = GetTickCount() + (DWORD)ms;
  do {
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    Sleep(10);
  } while ((LONG)(end - GetTickCount()) > 0);
}

static HWND MakeWindow(const char* title, int x, int y, int w, int h) {
  static int registered;
  HWND hwnd;
  if (!registered) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "KseHostWindow";
    RegisterClassA(&wc);
    registered = 1;
  }
  hwnd = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "KseHostWindow", title, WS_POPUP, x, y,
                         w, h, NULL, NULL, GetModuleHandleA(NULL), NULL);
  if (hwnd) {
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    UpdateWindow(hwnd);
  }
  return hwnd;
}

static void Paint(HWND hwnd, COLORREF colour) {
  RECT rc;
  HDC dc = GetDC(hwnd);
  HBRUSH brush = CreateSolidBrush(colour);
  GetClientRect(hwnd, &rc);
  FillRect(dc, &rc, brush);
  DeleteObject(brush);
  ReleaseDC(hwnd, dc);
  GdiFlush();
  Pump(80);
}

/* The viewer's client pixel (x, y) as 0xRRGGBB, or 0xFFFFFFFF. */
static DWORD ViewerPixel(HWND hwnd, int x, int y) {
  BITMAPINFO bmi;
  void* bits = NULL;
  DWORD pixel = 0xFFFFFFFFu;
  HDC dc = GetDC(hwnd);
  HDC memory = CreateCompatibleDC(dc);
  HBITMAP bitmap;
  memset(&bmi, 0, sizeof(bmi));
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = 1;
  bmi.bmiHeader.biHeight = 1;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bitmap = CreateDIBSection(memory, &bmi, DIB_RGB_COLORS, &bits, NULL, 0);
  if (bitmap && bits) {
    HGDIOBJ previous = SelectObject(memory, bitmap);
    if (BitBlt(memory, 0, 0, 1, 1, dc, x, y, SRCCOPY)) {
      GdiFlush();
      pixel = *(const DWORD*)bits & 0xFFFFFF;
    }
    SelectObject(memory, previous);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(hwnd, dc);
  return pixel;
}

static int Near(DWORD rgb, COLORREF want) {
  int dr = (int)((rgb >> 16) & 255) - GetRValue(want);
  int dg = (int)((rgb >> 8) & 255) - GetGValue(want);
  int db = (int)(rgb & 255) - GetBValue(want);
  return abs(dr) <= 24 && abs(dg) <= 24 && abs(db) <= 24;
}

/* ---------------------------------------------------------------- the exports */

typedef struct {
  HMODULE module;
  CreateEncodeFn create_encode;
  DestroyFn destroy_encode;
  CreateDecodeFn create_decode;
  DestroyFn destroy_decode;
} Library;

static int LoadByOrdinal(Library* lib) {
  char detail[160];
  lib->module = LoadLibraryA("KeloScreenEncode.dll");
  snprintf(detail, sizeof(detail), "error %lu", lib->module ? 0ul : GetLastError());
  Check(lib->module != NULL, "exports.load", detail);
  if (!lib->module)
    return 0;
  lib->create_encode = (CreateEncodeFn)(void*)GetProcAddress(lib->module, MAKEINTRESOURCEA(1));
  lib->destroy_encode = (DestroyFn)(void*)GetProcAddress(lib->module, MAKEINTRESOURCEA(2));
  lib->create_decode = (CreateDecodeFn)(void*)GetProcAddress(lib->module, MAKEINTRESOURCEA(3));
  lib->destroy_decode = (DestroyFn)(void*)GetProcAddress(lib->module, MAKEINTRESOURCEA(4));
  Check(lib->create_encode && lib->destroy_encode && lib->create_decode && lib->destroy_decode,
        "exports.ordinals_1_to_4", NULL);
  Check(GetProcAddress(lib->module, MAKEINTRESOURCEA(5)) == NULL, "exports.no_ordinal_5", NULL);
  Check(GetProcAddress(lib->module, "CreateScreenShareEncode") == NULL &&
            GetProcAddress(lib->module, "DestroyScreenBrowseDecode") == NULL,
        "exports.no_names", NULL);
  return lib->create_encode && lib->destroy_encode && lib->create_decode && lib->destroy_decode;
}

static void CheckLifetime(const Library* lib) {
  ShareEncode* e1 = lib->create_encode();
  ShareEncode* e2 = lib->create_encode();
  BrowseDecode* d1 = lib->create_decode();
  BrowseDecode* d2;
  POINT origin = {0, 0};
  Check(e1 != NULL && e1 == e2, "lifetime.encoder_is_a_singleton", NULL);
  Check(d1 != NULL && d1 == lib->create_decode(), "lifetime.decoder_is_a_singleton", NULL);
  if (!e1 || !d1)
    return;
  /* Slots far down the tables: a shifted table (a destructor declared in the interface)
   * would call another operation here. With no share, a desktop mode is not set: no point
   * is shared, and a null window is not shared either. */
  Check(e1->table->IsPointShared(e1, &origin) == 0 && e1->table->IsWindowShared(e1, NULL) == 0,
        "tables.encoder_queries_without_a_share", NULL);
  e1->table->SetScreenRecord(e1, NULL);
  e1->table->EnableEncode(e1, 1);
  d1->table->SetShowMode(d1, kShowModeActual);
  d1->table->SetShowOffset(d1, 3, 4, FALSE);
  Check(d1->table->BeginBrowseDecode(d1, NULL) == 0, "tables.decoder_refuses_a_null_window", NULL);
  d1->table->EndBrowseDecode(d1);
  lib->destroy_encode();
  lib->destroy_encode(); /* a second destroy does nothing */
  Check(lib->create_decode() == d1, "lifetime.decoder_survives_the_encoder", NULL);
  lib->destroy_decode();
  d2 = lib->create_decode();
  Check(d2 != NULL, "lifetime.create_after_destroy", NULL);
  lib->destroy_decode();
}

/* ---------------------------------------------------------------- sharing */

typedef struct {
  const Library* lib;
  ShareEncode* encoder;
  BrowseDecode* decoder;
  Sink sink;
  Callback callback;
  HWND viewer;
} Session;

/* Feeds the packets received so far into the decoder; returns how many. */
static int FeedPackets(Session* s) {
  int n = 0;
  Packet* all = SinkTakeAll(&s->sink);
  Packet* p;
  for (p = all; p; p = p->next, ++n) {
    s->decoder->table->InputBrowseData(s->decoder, p->bytes, p->length, 0);
  }
  FreePackets(all);
  return n;
}

/* Feeds packets for up to ms milliseconds until the viewer's pixel (x, y) shows colour. */
static int WaitForViewer(Session* s, int x, int y, COLORREF colour, int ms, DWORD* seen) {
  DWORD end = GetTickCount() + (DWORD)ms;
  do {
    FeedPackets(s);
    Pump(30);
    *seen = ViewerPixel(s->viewer, x, y);
    if (Near(*seen, colour))
      return 1;
  } while ((LONG)(end - GetTickCount()) > 0);
  return 0;
}

/* Pumps until the sink has taken a key frame, for at most ms. */
static int WaitForKeyFrame(Session* s, int ms) {
  DWORD end = GetTickCount() + (DWORD)ms;
  do {
    Pump(30);
    if (InterlockedCompareExchange(&s->sink.key_frames, 0, 0) > 0)
      return 1;
  } while ((LONG)(end - GetTickCount()) > 0);
  return 0;
}

static void CheckViewerShows(Session* s,
                             const char* name,
                             int offset_x,
                             int offset_y,
                             COLORREF colour) {
  char detail[160];
  DWORD seen = 0;
  int ok;
  s->decoder->table->SetShowOffset(s->decoder, offset_x, offset_y, TRUE);
  /* A few pixels inside the shared area, away from its edges and the cursor. */
  ok = WaitForViewer(s, 150, 110, colour, 8000, &seen);
  snprintf(detail, sizeof(detail), "desktop (%d, %d) shows %06lx, want %06lx", offset_x + 150,
           offset_y + 110, (unsigned long)seen,
           (unsigned long)(GetRValue(colour) << 16 | GetGValue(colour) << 8 | GetBValue(colour)));
  Check(ok, name, detail);
}

static int StartShare(Session* s, int mode) {
  ShareEncode* e = s->encoder;
  if (e->table->StartEncode(e, mode, 37, 10, 0, NULL) != 1)
    return 0;
  e->table->UpdateDesktopFormat(e, 0, 0);
  e->table->EnableEncode(e, 1);
  return 1;
}

static void StopShare(Session* s) {
  s->encoder->table->EndEncode(s->encoder);
  FreePackets(SinkTakeAll(&s->sink));
}

/* The child's window, as this process finds it on the desktop. */
typedef struct {
  DWORD pid;
  HWND found;
} FindChild;

static BOOL CALLBACK FindChildWindow(HWND hwnd, LPARAM param) {
  FindChild* f = (FindChild*)param;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == f->pid && IsWindowVisible(hwnd)) {
    f->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

static HWND WaitForChildWindow(DWORD pid) {
  FindChild f = {pid, NULL};
  int i;
  for (i = 0; i < 200 && !f.found; ++i) {
    EnumWindows(FindChildWindow, (LPARAM)&f);
    if (!f.found)
      Pump(25);
  }
  return f.found;
}

/* Starts this program as a child that shows one green window at (x, y). */
static int StartChild(int x, int y, PROCESS_INFORMATION* pi) {
  char self[MAX_PATH];
  char command[MAX_PATH + 64];
  STARTUPINFOA si;
  memset(&si, 0, sizeof(si));
  si.cb = sizeof(si);
  GetModuleFileNameA(NULL, self, MAX_PATH);
  snprintf(command, sizeof(command), "\"%s\" --child-window %d %d", self, x, y);
  return CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, pi) != 0;
}

static int ChildMain(int x, int y) {
  MSG msg;
  HWND hwnd = MakeWindow("kse child window", x, y, 320, 240);
  if (!hwnd)
    return 1;
  Paint(hwnd, RGB(0, 200, 0));
  /* Until the host closes the window, at most a minute. */
  SetTimer(hwnd, 1, 60000, NULL);
  while (GetMessageA(&msg, NULL, 0, 0) > 0) {
    if (msg.message == WM_TIMER)
      break;
    DispatchMessageA(&msg);
  }
  DestroyWindow(hwnd);
  return 0;
}

/* Points the library's settings at a folder of this test: client.ini with the key that
 * keeps a system of version code 61 (Wine's default) on the legacy capture path. */
static void UseLegacyPath(int legacy, char* folder) {
  char path[MAX_PATH + 64];
  FILE* f;
  if (!legacy) {
    SetEnvironmentVariableA("APPDATA", NULL);
    return;
  }
  snprintf(path, sizeof(path), "%s\\MavuActiveData", folder);
  CreateDirectoryA(folder, NULL);
  CreateDirectoryA(path, NULL);
  strcat(path, "\\client.ini");
  f = fopen(path, "wb");
  if (f) {
    fputs("[VideoRecord]\r\nuseDxgiOrDriver=0\r\n", f);
    fclose(f);
  }
  SetEnvironmentVariableA("APPDATA", folder);
}

static void RunShares(const Library* lib) {
  char folder[MAX_PATH];
  char settings[MAX_PATH + 32];
  char detail[160];
  Session s;
  HWND content;
  OSVERSIONINFOA version;
  int legacy;
  memset(&s, 0, sizeof(s));
  s.lib = lib;
  s.sink.table = &kSinkTable;
  InitializeCriticalSection(&s.sink.lock);
  s.callback.table = &kCallbackTable;
  GetTempPathA(MAX_PATH, folder);
  snprintf(settings, sizeof(settings), "%skse_host_%lu", folder, GetCurrentProcessId());

  memset(&version, 0, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExA(&version);
  content = MakeWindow("kse content", 100, 100, 320, 240);
  s.viewer = MakeWindow("kse viewer", 840, 660, 400, 300);
  Check(content && s.viewer, "share.windows", NULL);
  if (!content || !s.viewer)
    return;
  Paint(s.viewer, RGB(255, 255, 255));

  s.encoder = lib->create_encode();
  s.decoder = lib->create_decode();
  s.encoder->table->SetDataTran(s.encoder, &s.sink);
  Check(s.decoder->table->BeginBrowseDecode(s.decoder, s.viewer) == 1, "view.begin", NULL);
  s.decoder->table->SetBrowseCallback(s.decoder, &s.callback);
  s.decoder->table->SetShowMode(s.decoder, kShowModeActual);

  for (legacy = 0; legacy <= 1; ++legacy) {
    const char* path = legacy ? "legacy" : "new";
    PROCESS_INFORMATION child;
    HWND child_window;
    char name[96];
    /* The legacy path is chosen by the settings only below version code 62. */
    if (legacy && (version.dwMajorVersion > 6 ||
                   (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2))) {
      printf(
          "SKIP %s path: the system reports version %lu.%lu, where the new path is always tried\n",
          path, version.dwMajorVersion, version.dwMinorVersion);
      continue;
    }
    UseLegacyPath(legacy, settings);
    Paint(content, RGB(220, 30, 30));

    /* The whole desktop: the content window shows, then its new colour. */
    snprintf(name, sizeof(name), "share.%s.desktop_starts", path);
    Check(StartShare(&s, 3), name, NULL);
    snprintf(name, sizeof(name), "share.%s.desktop_shows_the_content_window", path);
    CheckViewerShows(&s, name, 100, 100, RGB(220, 30, 30));
    snprintf(detail, sizeof(detail), "%ldx%ld", g_picture_width, g_picture_height);
    snprintf(name, sizeof(name), "share.%s.viewer_told_the_picture_size", path);
    Check(g_picture_width == GetSystemMetrics(SM_CXSCREEN) &&
              g_picture_height == GetSystemMetrics(SM_CYSCREEN),
          name, detail);
    Paint(content, RGB(30, 30, 220));
    snprintf(name, sizeof(name), "share.%s.desktop_follows_a_change", path);
    CheckViewerShows(&s, name, 100, 100, RGB(30, 30, 220));
    snprintf(name, sizeof(name), "share.%s.key_frame_after_reset", path);
    InterlockedExchange(&s.sink.key_frames, 0);
    s.encoder->table->ResetEncoder(s.encoder);
    Check(WaitForKeyFrame(&s, 8000), name, NULL);
    StopShare(&s);

    /* A process share: only the child's window; this process's own window is black. */
    snprintf(name, sizeof(name), "share.%s.child_started", path);
    Check(StartChild(100, 450, &child), name, NULL);
    child_window = WaitForChildWindow(child.dwProcessId);
    snprintf(name, sizeof(name), "share.%s.child_window_found", path);
    Check(child_window != NULL, name, NULL);
    Pump(300);
    s.encoder->table->AddShareProcess(s.encoder, child.dwProcessId, child_window);
    snprintf(name, sizeof(name), "share.%s.process_starts", path);
    Check(StartShare(&s, 1), name, NULL);
    snprintf(name, sizeof(name), "share.%s.process_shows_its_window", path);
    CheckViewerShows(&s, name, 100, 450, RGB(0, 200, 0));
    snprintf(name, sizeof(name), "share.%s.process_hides_other_windows", path);
    CheckViewerShows(&s, name, 100, 100, RGB(0, 0, 0));
    snprintf(name, sizeof(name), "share.%s.window_of_the_share_is_shared", path);
    Check(s.encoder->table->IsWindowShared(s.encoder, child_window) != 0 &&
              s.encoder->table->IsWindowShared(s.encoder, content) == 0,
          name, NULL);
    StopShare(&s);
    PostMessageA(child_window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(child.hProcess, 10000) != WAIT_OBJECT_0) {
      TerminateProcess(child.hProcess, 1);
    }
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
  }
  UseLegacyPath(0, settings);

  Check(s.sink.bad_calls == 0 && s.callback.bad_calls == 0, "tables.only_the_named_slots_called",
        NULL);
  Check(s.callback.bad_requests == 0, "view.key_frame_requests_are_the_5_bytes", NULL);
  s.decoder->table->EndBrowseDecode(s.decoder);
  lib->destroy_encode();
  lib->destroy_decode();
  DestroyWindow(content);
  DestroyWindow(s.viewer);
  DeleteCriticalSection(&s.sink.lock);
}

int main(int argc, char** argv) {
  Library lib;
  if (argc == 4 && strcmp(argv[1], "--child-window") == 0) {
    return ChildMain(atoi(argv[2]), atoi(argv[3]));
  }
  memset(&lib, 0, sizeof(lib));
  if (LoadByOrdinal(&lib)) {
    CheckLifetime(&lib);
    RunShares(&lib);
    Check(FreeLibrary(lib.module) != 0, "exports.unload", NULL);
  }
  printf("%d failed\n", g_failures);
  return g_failures;
}
