// Addresses and TCP sockets of the demo hosts: "HOST:PORT" with host names, IPv4 and IPv6
// ("[::1]:7788") through getaddrinfo, listening, and connecting with a deadline that a
// signal or another thread can cut short.
#pragma once

#include <atomic>
#include <string>

#include "transport/socket.h"

namespace kelo_host {

struct Endpoint {
  std::string host;  // without brackets; never empty
  std::string port;  // digits, 1 to 65535
};

// "HOST:PORT", "[V6ADDR]:PORT" or ":PORT" (loopback). False with a one-line error.
bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopback(const sockaddr* address);

// Listens on the first address the endpoint resolves to (SO_REUSEADDR, close-on-exec).
// *loopback tells whether only this machine can reach it. kNoSocket with a one-line error.
Socket ListenTcp(const std::string& address, int backlog, bool* loopback, std::string* error);

// Connects to the endpoint, trying each address it resolves to, within timeout_ms in all.
// Gives up early, with the error "stopped", once *cancel is set (polled every 100 ms).
// The socket is blocking, with TCP_NODELAY. kNoSocket with a one-line error.
Socket ConnectTcp(const std::string& address,
                  int timeout_ms,
                  const std::atomic<bool>* cancel,
                  std::string* error);

// "ADDR:PORT" of a connected socket's peer, for log lines.
std::string PeerName(Socket socket);

// The source that a connection counts against where a sender bounds connections per peer:
// the IPv4 address ("192.0.2.7", also when it comes IPv4-mapped), or the /64 prefix of an
// IPv6 address ("2001:db8:1:2::/64"): one host or one home is given a whole /64, so its
// addresses are one source. "?" for another family.
std::string SourceOf(const sockaddr* address);
// The source of a connected socket's peer; "?" when it has none.
std::string SourceOfPeer(Socket socket);

}  // namespace kelo_host
