/*
 * Turns address text into sockets and sockets back into text. ListenTcp and ConnectTcp share their
 * first two steps, ParseEndpoint and Resolve; the listener then takes the first address found,
 * while the connector tries them in order through ConnectOne under one deadline. Both report
 * failure as kNoSocket with a line in *error, and close a socket that they do not hand to the
 * caller. PeerName and SourceOf go the other way, one for display and one for grouping peers.
 */
#include "transport/net.h"

#include <string.h>

#include <memory>

#include "system/clock.h"

namespace kelo_host {
namespace {

// Frees the whole list at once, so a pointer to an entry is good only while the AddrInfoList
// lives.
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoList Resolve(const Endpoint& endpoint, bool passive, std::string* error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed type, getaddrinfo could list the same address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  const int r = getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &list);
  if (r != 0) {
    *error = "cannot resolve '" + endpoint.host + "': " + gai_strerror(r);
    return nullptr;
  }
  return AddrInfoList(list);
}

// A colon in the host means IPv6, whose brackets ParseEndpoint took off: "::1" and "7788" become
// "[::1]:7788".
std::string Describe(const Endpoint& e) {
  return e.host.find(':') != std::string::npos ? "[" + e.host + "]:" + e.port
                                               : e.host + ":" + e.port;
}

// One non-blocking connect, waited for so that a cancel or the deadline ends it.
// 0 connected; otherwise an error code (kSocketTimedOut at the deadline, kSocketCanceled on
// cancel).
int ConnectOne(Socket fd, const addrinfo* a, int64_t deadline_ms, const std::atomic<bool>* cancel) {
  SetNonBlocking(fd, true);
  if (connect(fd, a->ai_addr, static_cast<SocketLength>(a->ai_addrlen)) != 0) {
    const int code = LastSocketError();
    if (!ConnectInProgress(code))
      return code;
    for (;;) {
      // WaitSocket returns 0 for a cancel as well as for time run out, so the head of the loop
      // tells them apart on the next turn; a cancel wins when both hold.
      if (cancel != nullptr && cancel->load())
        return kSocketCanceled;
      const int64_t left = deadline_ms - NowMs();
      if (left <= 0)
        return kSocketTimedOut;
      const int r = WaitSocket(fd, SocketWait::kWrite, static_cast<int>(left), cancel);
      if (r < 0 && LastSocketError() != kSocketInterrupted)
        return LastSocketError();
      if (r > 0)
        break;
    }
    // Writable means only that the connect has ended; the socket's pending error says whether it
    // succeeded.
    const int so_error = PendingConnectError(fd);
    if (so_error != 0)
      return so_error;
  }
  // Callers get a blocking socket. The failing returns skip this, as ConnectTcp closes the socket
  // then.
  SetNonBlocking(fd, false);
  return 0;
}

}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // For "[::1]:7788" close is 4 and the colon must be at 5; the host is the 3 characters from 1,
    // and the port starts at 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "address '" + text + "' is not [IPV6]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // The first and the last colon must be the same one: in "::1:7788" the end of the address
    // could not be told from the port.
    if (colon == std::string::npos || text.find(':') != colon) {
      *error = "address '" + text + "' is not HOST:PORT (IPv6 in brackets: [::1]:7788)";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  long value = 0;
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    digits = digits && c >= '0' && c <= '9';
    value = value * 10 + (c - '0');
  }
  if (!digits || value < 1 || value > 65535) {
    *error = "port in '" + text + "' is not a number from 1 to 65535";
    return false;
  }
  // An empty host, as in ":7788", stays on this machine instead of meaning every interface. The
  // port is rebuilt from the number, so "00080" becomes "80".
  endpoint->host = host.empty() ? "127.0.0.1" : host;
  endpoint->port = std::to_string(value);
  return true;
}

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
      return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

Socket ListenTcp(const std::string& address, int backlog, bool* loopback, std::string* error) {
  Endpoint endpoint;
  if (!ParseEndpoint(address, &endpoint, error))
    return kNoSocket;
  AddrInfoList list = Resolve(endpoint, true, error);
  if (list == nullptr)
    return kNoSocket;
  const addrinfo* a = list.get();
  const Socket fd = OpenSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (fd == kNoSocket) {
    *error = "socket: " + SocketErrorText(LastSocketError());
    return kNoSocket;
  }
  SetListenerAddressUse(fd);
  if (bind(fd, a->ai_addr, static_cast<SocketLength>(a->ai_addrlen)) != 0) {
    // Saved first, since building the text and closing the socket may overwrite the last error.
    const int code = LastSocketError();
    *error = code == kSocketAddressInUse
                 ? "port in use: " + address
                 : "cannot listen on " + address + ": " + SocketErrorText(code);
    CloseSocket(fd);
    return kNoSocket;
  }
  if (listen(fd, backlog) != 0) {
    *error = "cannot listen on " + address + ": " + SocketErrorText(LastSocketError());
    CloseSocket(fd);
    return kNoSocket;
  }
  *loopback = IsLoopback(a->ai_addr);
  return fd;
}

Socket ConnectTcp(const std::string& address,
                  int timeout_ms,
                  const std::atomic<bool>* cancel,
                  std::string* error) {
  Endpoint endpoint;
  if (!ParseEndpoint(address, &endpoint, error))
    return kNoSocket;
  AddrInfoList list = Resolve(endpoint, false, error);
  if (list == nullptr)
    return kNoSocket;
  const int64_t deadline = NowMs() + timeout_ms;
  int last = kSocketRefused;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const Socket fd = OpenSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd == kNoSocket) {
      last = LastSocketError();
      continue;
    }
    last = ConnectOne(fd, a, deadline, cancel);
    if (last == 0) {
      SetNoDelay(fd);
      return fd;
    }
    CloseSocket(fd);
    if (last == kSocketCanceled || last == kSocketTimedOut)
      break;
  }
  const std::string where = Describe(endpoint);
  if (last == kSocketCanceled) {
    *error = "stopped";
  } else if (last == kSocketTimedOut) {
    *error = "no answer from " + where + " within " + DescribeMs(timeout_ms);
  } else if (last == kSocketRefused) {
    *error = "connection refused: " + address;
  } else {
    *error = "cannot connect to " + where + ": " + SocketErrorText(last);
  }
  return kNoSocket;
}

std::string PeerName(Socket fd) {
  sockaddr_storage ss;
  SocketLength len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string SourceOf(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return text;
  }
  if (address->sa_family != AF_INET6)
    return "?";
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    in_addr v4;
    memcpy(&v4, &in6->sin6_addr.s6_addr[12], sizeof(v4));
    inet_ntop(AF_INET, &v4, text, sizeof(text));
    return text;
  }
  in6_addr prefix = in6->sin6_addr;
  // Clearing bytes 8 to 15 leaves the first 64 bits: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::.
  memset(&prefix.s6_addr[8], 0, 8);
  inet_ntop(AF_INET6, &prefix, text, sizeof(text));
  return std::string(text) + "/64";
}

std::string SourceOfPeer(Socket fd) {
  sockaddr_storage ss;
  SocketLength len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return "?";
  return SourceOf(reinterpret_cast<const sockaddr*>(&ss));
}

}  // namespace kelo_host
