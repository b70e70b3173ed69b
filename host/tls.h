// The TLS part of a Link: TLS 1.3 over a connected socket, authenticated by the pre-shared
// secret alone, always with an ephemeral (EC)DHE key exchange. Built on GnuTLS; a build
// without it (the Windows build: GnuTLS is not built for Windows) has no TLS at all, and its
// Secret::Load refuses every file.
//
// Threads: one thread may read while another writes (GnuTLS allows one sender and one
// receiver on a session).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "link.h"
#include "socket.h"

namespace kelo_host {

// Null when this build has TLS; otherwise the one line that --secret-file answers with.
const char* TlsMissing();

class TlsSession {
 public:
  // A session on the connected socket (not owned), as the server or the client, with the
  // secret's bytes as the key. Null when it cannot be set up.
  static std::unique_ptr<TlsSession> Create(Socket socket, bool server, const std::string& key);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // As Link's operations of the same names.
  bool Handshake(int timeout_ms, std::string* error);
  ReadResult Read(uint8_t* data, size_t length, size_t* got, int timeout_ms, std::string* error);
  // One record: the bytes taken, or <= 0 once the peer has gone or the write timed out.
  long Write(const uint8_t* data, size_t length);

 private:
  struct State;
  explicit TlsSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelo_host
