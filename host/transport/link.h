// One connected TCP stream between the demo hosts: plain, or TLS 1.3 authenticated and
// encrypted with a pre-shared secret (tls.h: GnuTLS, key exchange with ephemeral ECDHE, so a
// recorded session stays secret even if the secret leaks later).
//
// Threads: one thread may read while another writes (GnuTLS allows one sender and one
// receiver on a session); Shutdown and StopReading may come from any thread and wake the
// reader (Shutdown the writer too).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "transport/socket.h"

namespace kelo_host {

// The pre-shared secret of both sides, read from a file that only its owner may read.
class Secret {
 public:
  // Reads FILE, a regular file that only its owner may read (user_files.h), of at most
  // 4098 bytes: a secret of 16 to 4096 bytes (trailing spaces and line ends are not part of
  // it). False with a one-line error naming the file (always in a build without TLS).
  bool Load(const std::string& path, std::string* error);
  bool empty() const { return bytes_.empty(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// What both programs do before their first link: makes the sockets usable (StartSockets) and
// reads the secret that secret_file names into *secret (none when it is empty). False with a
// one-line error.
bool StartLinks(const std::string& secret_file, Secret* secret, std::string* error);

enum class ReadResult {
  kOk,
  kClosed,   // the peer ended the stream (or Shutdown was called)
  kTimeout,  // nothing arrived within the time-out
  kError,    // a broken connection, or a record that failed authentication
};

class TlsSession;

class Link {
 public:
  // Takes ownership of the connected socket. A null or empty secret makes a plain link.
  // Null (and the socket closed) when no TLS session can be set up.
  static std::unique_ptr<Link> Create(Socket socket, bool server, const Secret* secret);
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
  // Ends the reads only: the handshake or read in progress, and every later one, returns
  // (kClosed, or a failed handshake that sends user_canceled), while the link can still write,
  // so that its reader can tell the peer why it stops.
  void StopReading();
  bool encrypted() const;
  // True once the TLS peer canceled the connection (see TlsSession::peer_canceled).
  bool peer_canceled() const;
  // True once a TLS client has proven that it holds the secret (TlsSession::peer_proven);
  // never on a plain link. Any thread.
  bool peer_proven() const;

 private:
  Link(Socket socket);

  const Socket socket_;
  std::unique_ptr<TlsSession> tls_;
  // Set by Shutdown and StopReading; the waits that a shutdown does not wake on this system
  // look at it.
  std::atomic<bool> reads_stopped_{false};
};

}  // namespace kelo_host
