// Reading INI ("private profile") files with the answers of Windows:
// - section and key names match without regard to ASCII case; spaces, tabs and the '\r' of
//   CRLF files around names and values are trimmed;
// - a line whose first visible character is ';' is a comment; a ';' later in a line is text;
// - only the first of several sections of one name is read, and in it the first of several
//   keys of one name wins; lines without '=' hold no key;
// - a value in double quotes loses them;
// - nothing is cached: every call reads the file afresh.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "win32/kernel.h"
#include "win32/profile.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Reads the whole file; false when it cannot be opened or read.
bool ReadWholeFile(const char* path, std::string* text) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return false;
  char chunk[4096];
  size_t n;
  bool ok = true;
  try {
    while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) text->append(chunk, n);
  } catch (...) {
    ok = false;
  }
  if (ferror(file)) ok = false;
  fclose(file);
  return ok;
}

// One parsed line of an INI text.
struct Line {
  enum class Kind { kNone, kSection, kKey } kind = Kind::kNone;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key value, trimmed, without surrounding double quotes
};

Line ParseLine(std::string_view raw) {
  Line line;
  const std::string_view text = Trim(raw);
  if (text.empty() || text.front() == ';') return line;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    line.kind = Line::Kind::kSection;
    line.name = Trim(text.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                     : close - 1));
    return line;
  }
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) return line;
  line.name = Trim(text.substr(0, equals));
  if (line.name.empty()) return line;
  line.kind = Line::Kind::kKey;
  line.value = Trim(text.substr(equals + 1));
  if (line.value.size() >= 2 && line.value.front() == '"' && line.value.back() == '"') {
    line.value = line.value.substr(1, line.value.size() - 2);
  }
  return line;
}

// Calls visit(line) for every line of `text`; stops when visit returns false.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  // A UTF-8 byte-order mark at the start is not part of the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view raw = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (!visit(ParseLine(raw))) return;
  }
}

// Calls visit(line) for the key lines of the first section named `section`.
template <typename Visit>
void ForEachKeyOfSection(std::string_view text, std::string_view section, Visit visit) {
  bool inside = false;
  ForEachLine(text, [&](const Line& line) {
    if (line.kind == Line::Kind::kSection) {
      if (inside) return false;  // a later section of the same name is never read
      inside = EqualNoCase(line.name, section);
      return true;
    }
    if (inside && line.kind == Line::Kind::kKey) return visit(line);
    return true;
  });
}

// Writes one string, cut to size - 1, and its terminator; returns the characters written.
DWORD CopyString(std::string_view value, LPSTR out, DWORD size) {
  const size_t n = value.size() < size - 1 ? value.size() : size - 1;
  if (n > 0) memcpy(out, value.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n);
}

// Collects names, each with its terminator, ending in one more zero. When they do not all
// fit, the last one is cut and followed by two zeros, and the result is size - 2.
class NameList {
 public:
  NameList(LPSTR out, DWORD size) : out_(out), size_(size) {}

  // Adds `name` unless an equal name was added before; false once the buffer is full.
  bool Add(std::string_view name) {
    if (full_) return false;
    if (Contains(name)) return true;
    if (used_ + name.size() + 2 > size_) {
      // used_ never passes size_ - 1; at size_ - 1 the previous terminator is the first of
      // the two zeros.
      if (used_ < size_ - 2) memcpy(out_ + used_, name.data(), size_ - 2 - used_);
      used_ = size_ - 2;
      out_[used_] = '\0';
      out_[used_ + 1] = '\0';
      full_ = true;
      return false;
    }
    memcpy(out_ + used_, name.data(), name.size());
    used_ += name.size();
    out_[used_++] = '\0';
    return true;
  }

  DWORD Finish() {
    if (!full_) out_[used_] = '\0';
    return static_cast<DWORD>(used_);
  }

 private:
  bool Contains(std::string_view name) const {
    size_t at = 0;
    while (at < used_) {
      const std::string_view existing(out_ + at);
      if (EqualNoCase(existing, name)) return true;
      at += existing.size() + 1;
    }
    return false;
  }

  LPSTR out_;
  const size_t size_;
  size_t used_ = 0;
  bool full_ = false;
};

// The value of `key` in `section`; false when the file lacks either.
bool FindValue(std::string_view text, std::string_view section, std::string_view key,
               std::string_view* value) {
  bool found = false;
  ForEachKeyOfSection(text, section, [&](const Line& line) {
    if (!EqualNoCase(line.name, key)) return true;
    *value = line.value;
    found = true;
    return false;  // the first of several keys of one name wins
  });
  return found;
}

// Parses like Windows: an optional sign, then "0x" and hexadecimal digits or decimal
// digits, up to the first other character; no digits give 0; values wrap at 32 bits.
UINT ParseProfileInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint32_t base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint32_t value = 0;
  for (const char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f') {
      digit = static_cast<uint32_t>(LowerAscii(c) - 'a' + 10);
    } else {
      break;
    }
    value = value * base + digit;
  }
  return negative ? 0u - value : value;
}

}  // namespace

extern "C" {

DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
  if (lpReturnedString == nullptr || nSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  lpReturnedString[0] = '\0';
  const bool list = lpAppName == nullptr || lpKeyName == nullptr;
  if (list && nSize < 2) return 0;

  std::string text;
  const bool have_file = lpFileName != nullptr && ReadWholeFile(lpFileName, &text);

  if (list) {
    NameList names(lpReturnedString, nSize);
    if (have_file && lpAppName == nullptr) {
      ForEachLine(text, [&](const Line& line) {
        return line.kind != Line::Kind::kSection || names.Add(line.name);
      });
    } else if (have_file) {
      ForEachKeyOfSection(text, lpAppName, [&](const Line& line) {
        return names.Add(line.name);
      });
    }
    if (!have_file) SetLastError(ERROR_FILE_NOT_FOUND);
    return names.Finish();
  }

  std::string_view value;
  if (have_file && FindValue(text, lpAppName, lpKeyName, &value)) {
    SetLastError(ERROR_SUCCESS);
    return CopyString(value, lpReturnedString, nSize);
  }
  // The default loses its trailing blanks, as on Windows.
  std::string_view fallback = lpDefault == nullptr ? std::string_view() : lpDefault;
  while (!fallback.empty() && IsBlank(fallback.back())) fallback.remove_suffix(1);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return CopyString(fallback, lpReturnedString, nSize);
}

UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                  LPCSTR lpFileName) {
  const UINT fallback = static_cast<UINT>(nDefault);
  if (lpAppName == nullptr || lpKeyName == nullptr || lpFileName == nullptr) return fallback;
  std::string text;
  if (!ReadWholeFile(lpFileName, &text)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return fallback;
  }
  std::string_view value;
  if (!FindValue(text, lpAppName, lpKeyName, &value) || value.empty()) return fallback;
  return ParseProfileInt(value);
}

}  // extern "C"
