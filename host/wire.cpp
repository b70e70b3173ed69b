#include "wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace kelo_host {
namespace {

constexpr uint32_t kHeaderAfterLength = 1 + 8;

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool ReadAll(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = read(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ParseAddress(const std::string& address, sockaddr_in* out, std::string* error) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    *error = "address '" + address + "' is not ADDR:PORT";
    return false;
  }
  const std::string host = address.substr(0, colon);
  char* end = nullptr;
  const long port = strtol(address.c_str() + colon + 1, &end, 10);
  if (end == nullptr || *end != '\0' || port <= 0 || port > 65535) {
    *error = "port in '" + address + "' is not a number from 1 to 65535";
    return false;
  }
  memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &out->sin_addr) != 1) {
    *error = "address '" + host + "' is not an IPv4 address";
    return false;
  }
  return true;
}

}  // namespace

uint64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::vector<uint8_t> EncodeMessage(uint8_t kind, uint64_t stamp_us, const uint8_t* data,
                                   uint32_t length) {
  std::vector<uint8_t> bytes(4 + kHeaderAfterLength + length);
  PutU32(bytes.data(), kHeaderAfterLength + length);
  bytes[4] = kind;
  PutU64(bytes.data() + 5, stamp_us);
  if (length > 0) memcpy(bytes.data() + 4 + kHeaderAfterLength, data, length);
  return bytes;
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadMessage(int fd, Message* message, std::string* error) {
  uint8_t header[4 + kHeaderAfterLength];
  if (!ReadAll(fd, header, 4)) {
    *error = "connection closed";
    return false;
  }
  const uint32_t length = GetU32(header);
  if (length < kHeaderAfterLength || length > kMaxMessageLength) {
    *error = "malformed length prefix " + std::to_string(length);
    return false;
  }
  if (!ReadAll(fd, header + 4, kHeaderAfterLength)) {
    *error = "connection closed inside a message";
    return false;
  }
  message->kind = header[4];
  message->stamp_us = GetU64(header + 5);
  message->payload.resize(length - kHeaderAfterLength);
  if (!ReadAll(fd, message->payload.data(), message->payload.size())) {
    *error = "connection closed inside a message";
    return false;
  }
  return true;
}

int ListenTcp(const std::string& address, std::string* error) {
  sockaddr_in sa;
  if (!ParseAddress(address, &sa, error)) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    *error = errno == EADDRINUSE ? "port in use: " + address
                                 : "cannot listen on " + address + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  if (listen(fd, 8) != 0) {
    *error = "cannot listen on " + address + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectTcp(const std::string& address, std::string* error) {
  sockaddr_in sa;
  if (!ParseAddress(address, &sa, error)) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    *error = errno == ECONNREFUSED ? "connection refused: " + address
                                   : "cannot connect to " + address + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace kelo_host
