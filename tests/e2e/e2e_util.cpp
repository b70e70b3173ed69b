/*
 * Gives end-to-end tests their measurements of running programs and a hand-driven network peer.
 * Window captures and PNG files both become a Picture of tightly packed four-byte pixels, which
 * the luma and PSNR functions compare. Facts about processes are read from /proc, so they hold for
 * the moment of the call. Failures come back as values such as an empty picture, 0 or -1, which
 * the caller has to check. In RawPeer, received bytes collect in raw_ while parsed_ marks how far
 * messages have been handed out, so Ended can read ahead without losing anything for a later Read.
 */
#include "e2e_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <math.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xutil.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "testing/local_ports.h"

#include "libyuv/convert.h"
#include "libyuv/scale_argb.h"

namespace kse::testing {

// On failure the picture keeps its 0 x 0 size, which ScaledPsnr scores as 0.
Picture Grab(Display* display, Window window) {
  Picture p;
  XWindowAttributes wa;
  if (!XGetWindowAttributes(display, window, &wa))
    return p;
  XImage* image = XGetImage(display, window, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
  if (image == nullptr)
    return p;
  p.width = wa.width;
  p.height = wa.height;
  p.bgrx.resize(static_cast<size_t>(p.width) * p.height * 4);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // With the usual 0xRRGGBB pixel layout, 0x112233 is stored as the bytes 33 22 11 FF, the
      // order libyuv calls ARGB.
      const unsigned long v = XGetPixel(image, x, y);
      uint8_t* q = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
      q[0] = v & 0xFF;
      q[1] = (v >> 8) & 0xFF;
      q[2] = (v >> 16) & 0xFF;
      q[3] = 255;
    }
  }
  XDestroyImage(image);
  return p;
}

// Looks at direct children of the root window and takes the first exact match, or returns 0.
Window FindWindowNamed(Display* display, const char* name) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && found == 0; ++i) {
      char* window_name = nullptr;
      if (XFetchName(display, children[i], &window_name) && window_name != nullptr) {
        if (std::string(window_name) == name)
          found = children[i];
        XFree(window_name);
      }
    }
    if (children != nullptr)
      XFree(children);
  }
  return found;
}

// An empty picture scores 0, so a failed capture cannot pass a minimum-quality check.
double ScaledPsnr(const Picture& a, const Picture& b) {
  if (a.width == 0 || b.width == 0)
    return 0;
  std::vector<uint8_t> scaled(static_cast<size_t>(b.width) * b.height * 4);
  libyuv::ARGBScale(a.bgrx.data(), a.width * 4, a.width, a.height, scaled.data(), b.width * 4,
                    b.width, b.height, libyuv::kFilterBox);
  double sum = 0;
  const size_t pixels = static_cast<size_t>(b.width) * b.height;
  for (size_t i = 0; i < pixels; ++i) {
    // The weights follow the byte order in memory: blue, green, red.
    auto luma = [](const uint8_t* p) { return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]; };
    const double d = luma(&scaled[i * 4]) - luma(&b.bgrx[i * 4]);
    sum += d * d;
  }
  const double mse = sum / pixels;
  // The cap avoids dividing by zero for identical pictures. A mean squared error of 65.025 gives
  // 10 * log10(1000) = 30 dB.
  return mse <= 1e-9 ? 99.0 : 10 * log10(255.0 * 255.0 / mse);
}

std::vector<uint8_t> Luma(const Picture& picture) {
  const int w = picture.width, h = picture.height;
  std::vector<uint8_t> y(static_cast<size_t>(w) * h);
  // Chroma planes are rounded up for odd sizes: a 5 x 3 picture needs 3 x 2 samples. The
  // conversion fills them, but just the luma plane is returned.
  std::vector<uint8_t> u(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2));
  std::vector<uint8_t> v(u.size());
  libyuv::ARGBToI420(picture.bgrx.data(), w * 4, y.data(), w, u.data(), (w + 1) / 2, v.data(),
                     (w + 1) / 2, w, h);
  return y;
}

// Both pointers are to the start of a whole plane, as y0 and y1 index rows from its top. The range
// must not be empty, since the sum is divided by its pixel count.
double LumaPsnr(const uint8_t* a, const uint8_t* b, int w, int y0, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < w; ++x) {
      const double d = double(a[size_t(y) * w + x]) - double(b[size_t(y) * w + x]);
      sum += d * d;
    }
  }
  const double mse = sum / (double(w) * (y1 - y0));
  return mse <= 1e-9 ? 99.0 : 10 * log10(255.0 * 255.0 / mse);
}

bool ReadPng(const std::string& path, Picture* picture) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return false;
  // Choosing the format between the two read calls makes libpng convert any PNG to Picture's byte
  // order.
  image.format = PNG_FORMAT_BGRA;
  picture->width = static_cast<int>(image.width);
  picture->height = static_cast<int>(image.height);
  picture->bgrx.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, picture->bgrx.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return bytes;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0)
    bytes.append(block, n);
  fclose(f);
  return bytes;
}

namespace {

// The probe socket is closed again before returning, so the port is not reserved for the caller.
bool CanBind(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return bound;
}

}  // namespace

int FreePort() {
  // Spread by process, so that tests running side by side rarely try the same one.
  static std::mt19937 random(static_cast<unsigned>(getpid()) * 2654435761u ^
                             static_cast<unsigned>(time(nullptr)));
  // Both bounds are inclusive, hence the - 1 on the end.
  std::uniform_int_distribution<int> pick(kFirstTestPort, TestPortsEnd() - 1);
  for (int i = 0; i < 100; ++i) {
    const int port = pick(random);
    if (CanBind(port))
      return port;
  }
  return 0;
}

// The condition is polled about every 50 ms and tested once more after the deadline, so even a
// timeout of 0 evaluates it once.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

namespace {

// The value after "key:" in a process's status file; empty when there is none.
std::string StatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Requiring the colon right after the key keeps it from matching a longer field name that
    // starts the same way.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':')
      return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace

// The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, or 0x4000.
bool CatchesSignal(pid_t pid, int signal_number) {
  const std::string mask = StatusField(pid, "SigCgt");
  return !mask.empty() && (std::stoull(mask, nullptr, 16) >> (signal_number - 1)) & 1;
}

// std::stoll skips the leading blanks and stops at the unit, so "1234 kB" gives 1234 * 1024 =
// 1263616.
int64_t ResidentBytes(pid_t pid) {
  const std::string kilobytes = StatusField(pid, "VmRSS");
  return kilobytes.empty() ? -1 : std::stoll(kilobytes) * 1024;
}

double CpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  const size_t close = all.rfind(')');
  if (close == std::string::npos)
    return -1;
  // The command name may itself hold spaces or parentheses, so counting starts after the last ')'.
  // Skipping it and the blank makes the first word read field 3.
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15)
      ticks += std::stod(field);
  }
  return ticks / sysconf(_SC_CLK_TCK);
}

int OpenFiles(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr)
    return -1;
  int n = 0;
  // Skips the "." and ".." entries.
  while (dirent* e = readdir(dir))
    n += e->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n;
}

// The length is little-endian and leaves out its own four bytes: 9 covers the kind and the zero
// stamp, so a 5-byte payload gives length 14 and 18 bytes in all.
std::vector<uint8_t> Frame(uint8_t kind, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m;
  const uint32_t length = static_cast<uint32_t>(9 + payload.size());
  for (int i = 0; i < 4; ++i)
    m.push_back(static_cast<uint8_t>(length >> (8 * i)));
  m.push_back(kind);
  for (int i = 0; i < 8; ++i)
    m.push_back(0);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

std::vector<uint8_t> HelloBytes() {
  return {14, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 'K', 'E', 'L', 'O', 1};
}

std::vector<uint8_t> KeyFrameRequestBytes() {
  return {14, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, '1', '2', '3', '4', 0};
}

RawPeer::RawPeer(int port, const char* source) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound = true;
  if (source != nullptr) {
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    // The source port stays 0, so the system picks one; binding has to come before connect to fix
    // the source address.
    bound = bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0;
  }
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!bound || connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawPeer::~RawPeer() {
  Close();
}

// Resetting fd_ lets the destructor run after an explicit Close without closing the descriptor
// twice. closed_ is left alone, as it records the end of the stream.
void RawPeer::Close() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
}

// A partial send counts as failure. MSG_NOSIGNAL turns a broken connection into an error instead
// of a SIGPIPE that would end the test process.
bool RawPeer::Send(const std::vector<uint8_t>& bytes) {
  return fd_ >= 0 &&
         send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawPeer::Read(int timeout_ms,
                   const std::function<bool(uint8_t, const std::vector<uint8_t>&)>& on_message) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Hand out the whole messages read so far.
    while (raw_.size() - parsed_ >= 13) {
      const uint8_t* p = raw_.data() + parsed_;
      // The top byte is widened to unsigned first, because shifting it by 24 as an int could reach
      // the sign bit.
      const uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
      if (length < 9 || raw_.size() - parsed_ < 4 + size_t(length))
        break;
      const std::vector<uint8_t> payload(p + 13, p + 4 + length);
      const uint8_t kind = p[4];
      // Advancing before the callback means that a Read stopped by it resumes at the next message.
      parsed_ += 4 + length;
      if (!on_message(kind, payload))
        return true;
    }
    // Checked after the parsing loop, so messages that arrived before the end are still delivered.
    if (closed_ || fd_ < 0)
      return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0)
      return true;
    pollfd p = {fd_, POLLIN, 0};
    // A time-out or interrupted poll goes back to the deadline check above.
    if (poll(&p, 1, static_cast<int>(left)) <= 0)
      continue;
    uint8_t buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    raw_.insert(raw_.end(), buffer, buffer + n);
  }
}

// The end of a stream shows only after queued bytes are read, so this drains them into raw_ with a
// zero-wait poll.
bool RawPeer::Ended() {
  while (!closed_ && fd_ >= 0) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
      break;
    uint8_t buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0)
      closed_ = true;
    else
      raw_.insert(raw_.end(), buffer, buffer + n);
  }
  return closed_;
}

// Messages of other kinds that arrive first are consumed, though their bytes stay in raw().
bool RawPeer::WaitForKind(uint8_t kind, int timeout_ms) {
  bool seen = false;
  Read(timeout_ms, [&](uint8_t k, const std::vector<uint8_t>&) {
    seen = k == kind;
    return !seen;
  });
  return seen;
}

}  // namespace kse::testing
