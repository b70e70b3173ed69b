// One connected TCP stream between the demo hosts: plain, or TLS 1.3 authenticated and
// encrypted with a pre-shared secret (GnuTLS, key exchange with ephemeral (EC)DHE, so a
// recorded session stays secret even if the secret leaks later).
//
// Threads: one thread may read while another writes (GnuTLS allows one sender and one
// receiver on a session); Shutdown may come from any thread and wakes both.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace kelo_host {

// The pre-shared secret of both sides, read from a file that only its owner may read.
class Secret {
 public:
  // Reads FILE: at least 16 bytes (trailing spaces and line ends are not part of it), at
  // most 4096. False with a one-line error naming the file.
  bool Load(const std::string& path, std::string* error);
  bool empty() const { return bytes_.empty(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

enum class ReadResult {
  kOk,
  kClosed,   // the peer ended the stream (or Shutdown was called)
  kTimeout,  // nothing arrived within the time-out
  kError,    // a broken connection, or a record that failed authentication
};

class Link {
 public:
  // Takes ownership of the connected socket. A null or empty secret makes a plain link.
  static std::unique_ptr<Link> Create(int fd, bool server, const Secret* secret);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The TLS handshake, within timeout_ms; true at once for a plain link. False with a
  // one-line error (a wrong secret, a peer that does not speak TLS, the time-out).
  bool Handshake(int timeout_ms, std::string* error);
  // Reads 1 to length bytes into data; waits at most timeout_ms (-1: without limit). With
  // kError, *error (when not null) says why.
  ReadResult ReadSome(uint8_t* data,
                      size_t length,
                      size_t* got,
                      int timeout_ms,
                      std::string* error = nullptr);
  // Writes all bytes; false once the peer has gone or a write timed out (see
  // SetWriteTimeout).
  bool WriteAll(const uint8_t* data, size_t length);
  // A write that the peer does not take within ms fails (the socket's send time-out).
  void SetWriteTimeout(int ms);
  // Ends the stream in both directions; blocked reads and writes return.
  void Shutdown();
  bool encrypted() const;
  int fd() const { return fd_; }

 private:
  struct Tls;
  Link(int fd, std::unique_ptr<Tls> tls);

  int fd_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace kelo_host
