// Hostile and honest peers of the hosts' parts, written by hand over TCP on loopback: a
// listener, connections from chosen source addresses (127.0.0.x stand for different hosts),
// raw reads until the other end goes, and private files for secrets.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "transport/socket.h"

namespace kelo_host::testing {

// A socket that closes itself.
class OwnedSocket {
 public:
  explicit OwnedSocket(Socket fd = kNoSocket) : fd_(fd) {}
  ~OwnedSocket() { Close(); }
  OwnedSocket(OwnedSocket&& other) noexcept : fd_(other.Release()) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept;
  Socket get() const { return fd_; }
  Socket Release();
  void Close();

 private:
  Socket fd_;
};

// A listener on 127.0.0.1 at a port that the system picks.
class Listener {
 public:
  Listener();
  int port() const { return port_; }
  // The next connection, within timeout_ms; kNoSocket when none came.
  Socket Accept(int timeout_ms);

 private:
  OwnedSocket fd_;
  int port_ = 0;
};

// A connection to 127.0.0.1:port from the source address source ("127.0.0.5").
OwnedSocket ConnectFrom(const char* source, int port);

// Both ends of a TCP connection on loopback.
struct LoopbackPair {
  LoopbackPair();
  OwnedSocket a, b;
};

bool SendAll(Socket fd, const std::vector<uint8_t>& bytes);
// What arrives until the other end ends the stream (then *ended is true) or timeout_ms
// passes.
std::vector<uint8_t> ReadUntilEnd(Socket fd, int timeout_ms, bool* ended);

// One message of the framing written by hand: u32 length of what follows, kind, u64 stamp 0,
// payload.
std::vector<uint8_t> Frame(uint8_t kind, const std::vector<uint8_t>& payload);

#ifndef _WIN32
// A file of the test with the content and mode 0600, removed at the end.
class PrivateFile {
 public:
  explicit PrivateFile(const std::string& content);
  ~PrivateFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
#endif

}  // namespace kelo_host::testing
