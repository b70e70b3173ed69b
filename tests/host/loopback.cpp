/*
 * Gives tests real TCP connections on loopback without a second thread. A listener binds first and
 * learns its port, ConnectFrom dials that port, and Accept then takes the connection from the
 * queue. Raw sockets returned by Accept or Release belong to the caller, who wraps them in an
 * OwnedSocket or closes them.
 */
#include "loopback.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>

namespace kelo_host::testing {

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& other) noexcept {
  // Without this check a self-move would close the socket and keep kNoSocket.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

Socket OwnedSocket::Release() {
  const Socket fd = fd_;
  fd_ = kNoSocket;
  return fd;
}

void OwnedSocket::Close() {
  CloseSocket(fd_);
  // Forgetting the number keeps the destructor from closing it again, when the system may have
  // reused it.
  fd_ = kNoSocket;
}

namespace {

sockaddr_in Loopback(const char* address, int port) {
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

}  // namespace

Listener::Listener() : fd_(OpenSocket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in sa = Loopback("127.0.0.1", 0);
  SocketLength len = sizeof(sa);
  // Port 0 lets the system choose, so getsockname must follow bind to learn the choice. If a step
  // fails, port_ stays 0.
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
      getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
      listen(fd_.get(), 128) == 0) {
    port_ = ntohs(sa.sin_port);
  }
}

Socket Listener::Accept(int timeout_ms) {
  if (WaitSocketOnce(fd_.get(), SocketWait::kRead, timeout_ms) <= 0)
    return kNoSocket;
  return accept(fd_.get(), nullptr, nullptr);
}

OwnedSocket ConnectFrom(const char* source, int port) {
  OwnedSocket fd(OpenSocket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in from = Loopback(source, 0);
  sockaddr_in to = Loopback("127.0.0.1", port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    fd.Close();
  }
  return fd;
}

LoopbackPair::LoopbackPair() {
  Listener listener;
  // The system completes the connection from the listen queue, so connect returns before Accept
  // runs.
  a = ConnectFrom("127.0.0.1", listener.port());
  b = OwnedSocket(listener.Accept(5000));
}

bool SendAll(Socket fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  // A send may take only part of the bytes. On false, some may already have gone out.
  while (at < bytes.size()) {
    const long n = SendSome(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0)
      return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> ReadUntilEnd(Socket fd, int timeout_ms, bool* ended) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so a peer that trickles bytes cannot extend the wait: with 500 ms, data at 200
  // leaves 300.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<uint8_t> bytes;
  *ended = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || WaitSocketOnce(fd, SocketWait::kRead, static_cast<int>(left)) <= 0)
      return bytes;
    uint8_t buffer[4096];
    const long n = ReceiveSome(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      *ended = true;  // the end, or a reset
      return bytes;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

std::vector<uint8_t> Frame(uint8_t kind, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m;
  // Kind (1) plus stamp (8) make 9: a 3-byte payload gives length 12, sent as 12, 0, 0, 0, and 16
  // bytes in all.
  const uint32_t length = static_cast<uint32_t>(9 + payload.size());
  for (int i = 0; i < 4; ++i)
    m.push_back(static_cast<uint8_t>(length >> (8 * i)));
  m.push_back(kind);
  m.insert(m.end(), 8, 0);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

#ifndef _WIN32
PrivateFile::PrivateFile(const std::string& content) {
  char name[] = "/tmp/kse-host-XXXXXX";
  const int fd = mkstemp(name);
  // Copied only now, since mkstemp writes the final name over the X's.
  path_ = name;
  if (fd >= 0) {
    (void)!write(fd, content.data(), content.size());
    fchmod(fd, 0600);
    close(fd);
  }
}

PrivateFile::~PrivateFile() {
  unlink(path_.c_str());
}
#endif

}  // namespace kelo_host::testing
