// The Windows build has no TLS: GnuTLS is not built for Windows. Its programs speak the plain
// link, which a sender offers on loopback only.
#include "transport/tls.h"

namespace kelo_host {

const char* TlsMissing() {
  return "--secret-file is not available in the Windows build: it has no TLS (GnuTLS is not "
         "built for Windows)";
}

bool Secret::Load(const std::string&, std::string* error) {
  *error = TlsMissing();
  return false;
}

struct TlsSession::State {};

std::unique_ptr<TlsSession> TlsSession::Create(Socket,
                                               bool,
                                               const std::string&,
                                               const std::atomic<bool>*) {
  return nullptr;
}

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsSession::~TlsSession() = default;

bool TlsSession::Handshake(int, std::string* error) {
  *error = TlsMissing();
  return false;
}

ReadResult TlsSession::Read(uint8_t*, size_t, size_t* got, int, std::string* error) {
  *got = 0;
  if (error != nullptr)
    *error = TlsMissing();
  return ReadResult::kError;
}

long TlsSession::Write(const uint8_t*, size_t) {
  return -1;
}

bool TlsSession::peer_canceled() const {
  return false;
}

bool TlsSession::peer_proven() const {
  return false;
}

}  // namespace kelo_host
