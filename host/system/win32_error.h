// The system's text for a Windows error code (GetLastError, WSAGetLastError), for the
// Windows parts of the demo hosts.
#pragma once

#include <windows.h>

#include <string>

namespace kelo_host {

inline std::string Win32ErrorText(DWORD code) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, text, sizeof(text), nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' '))
    s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

}  // namespace kelo_host
