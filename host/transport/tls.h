// The TLS part of a Link: TLS 1.3 over a connected socket, authenticated by the pre-shared
// secret alone, always with an ephemeral ECDHE key exchange (X25519, P-256, P-384, P-521 or
// X448; no finite-field groups). Built on GnuTLS; a build without it (the Windows build:
// GnuTLS is not built for Windows) has no TLS at all, and its Secret::Load refuses every file.
//
// A failure tells the peer why before the link closes: a handshake that fails sends the
// fatal alert that fits the fault, one that times out or is stopped sends user_canceled and
// close_notify, and a record that fails authentication is answered with bad_record_mac.
//
// Threads: one thread may read while another writes (GnuTLS allows one sender and one
// receiver on a session); the alerts of the reading side go out only when no write is in
// progress, so that the two never send at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "transport/link.h"
#include "transport/socket.h"

namespace kelo_host {

// Null when this build has TLS; otherwise the one line that --secret-file answers with.
const char* TlsMissing();

class TlsSession {
 public:
  // A session on the connected socket (not owned), as the server or the client, with the
  // secret's bytes as the key. Once *reads_stopped (not owned, outlives the session) is set
  // and the socket's reads are shut down, the handshake and reads return without GnuTLS
  // seeing the end of the stream, so the session can still send. Null when it cannot be set
  // up.
  static std::unique_ptr<TlsSession> Create(Socket socket,
                                            bool server,
                                            const std::string& key,
                                            const std::atomic<bool>* reads_stopped);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // As Link's operations of the same names.
  bool Handshake(int timeout_ms, std::string* error);
  ReadResult Read(uint8_t* data, size_t length, size_t* got, int timeout_ms, std::string* error);
  // One record: the bytes taken, or <= 0 once the peer has gone or the write timed out.
  long Write(const uint8_t* data, size_t length);
  // True once the peer sent user_canceled: a sender drops a connection that way when it has
  // too many joining at once or when the handshake took too long.
  bool peer_canceled() const;
  // The server's side: true once the client has proven that it holds the key (its binder
  // checked, the server's Finished sent), before the handshake ends. Any thread.
  bool peer_proven() const;

 private:
  struct State;
  explicit TlsSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelo_host
