/*
 * Carries one byte stream over a socket, either directly or through a TlsSession. Whether tls_ is
 * set picks the path in the handshake, reads and writes, so callers use both kinds alike. Create
 * comes first, then Handshake, then the data; reads_stopped_ is the flag shared across threads,
 * set by the two stopping calls and looked at by the reader.
 */
#include "transport/link.h"

#include "transport/tls.h"

namespace kelo_host {

bool StartLinks(const std::string& secret_file, Secret* secret, std::string* error) {
  return StartSockets(error) && (secret_file.empty() || secret->Load(secret_file, error));
}

std::unique_ptr<Link> Link::Create(Socket socket, bool server, const Secret* secret) {
  std::unique_ptr<Link> link(new Link(socket));
  if (secret != nullptr && !secret->empty()) {
    link->tls_ = TlsSession::Create(socket, server, secret->bytes(), &link->reads_stopped_);
    if (link->tls_ == nullptr)
      return nullptr;  // the link closes the socket
  }
  return link;
}

Link::Link(Socket socket) : socket_(socket) {}

Link::~Link() {
  // The session uses the socket and the address of reads_stopped_ without owning either, so it has
  // to go before both.
  tls_.reset();
  if (socket_ != kNoSocket)
    CloseSocket(socket_);
}

bool Link::encrypted() const {
  return tls_ != nullptr;
}

bool Link::peer_canceled() const {
  return tls_ != nullptr && tls_->peer_canceled();
}

bool Link::peer_proven() const {
  return tls_ != nullptr && tls_->peer_proven();
}

bool Link::Handshake(int timeout_ms, std::string* error) {
  return tls_ == nullptr || tls_->Handshake(timeout_ms, error);
}

ReadResult Link::ReadSome(uint8_t* data,
                          size_t length,
                          size_t* got,
                          int timeout_ms,
                          std::string* error) {
  *got = 0;
  if (tls_ != nullptr)
    return tls_->Read(data, length, got, timeout_ms, error);
  for (;;) {
    const int ready = WaitSocket(socket_, SocketWait::kRead, timeout_ms,
                                 kShutdownWakesWaiters ? nullptr : &reads_stopped_);
    // Looked at before the result: a wait that was given up returns 0 and would otherwise pass for
    // a time-out.
    if (reads_stopped_)
      return ReadResult::kClosed;
    if (ready < 0 && LastSocketError() == kSocketInterrupted)
      continue;
    if (ready == 0)
      return ReadResult::kTimeout;
    // A failed wait skips the receive, so LastSocketError below still holds the wait's own code.
    const long n = ready < 0 ? -1 : ReceiveSome(socket_, data, length);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return ReadResult::kOk;
    }
    if (n == 0)
      return ReadResult::kClosed;
    const int code = LastSocketError();
    if (code == kSocketInterrupted)
      continue;
    if (ConnectionReset(code))
      return ReadResult::kClosed;
    if (error != nullptr)
      *error = SocketErrorText(code);
    return ReadResult::kError;
  }
}

bool Link::WriteAll(const uint8_t* data, size_t length) {
  // One call may take only part of the data, so the loop goes on from where it stopped. After a
  // false, some bytes may already have gone out.
  while (length > 0) {
    long n;
    if (tls_ != nullptr) {
      n = tls_->Write(data, length);
    } else {
      n = SendSome(socket_, data, length);
      if (n < 0 && LastSocketError() == kSocketInterrupted)
        continue;
    }
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void Link::SetWriteTimeout(int ms) {
  SetSendTimeout(socket_, ms);
}

void Link::Shutdown() {
  // Set before the shutdown, so that a reader it wakes already sees the flag.
  reads_stopped_ = true;
  ShutdownSocket(socket_);
}

void Link::StopReading() {
  reads_stopped_ = true;
  ShutdownSocketReads(socket_);
}

}  // namespace kelo_host
