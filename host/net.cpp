#include "net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "options.h"

namespace kelo_host {
namespace {

constexpr int kCancelPollMs = 100;

// freeaddrinfo releases the whole chain, so just the head is owned; the ai_next entries are
// borrowed and the list must outlive a walk over them.
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoList Resolve(const Endpoint& endpoint, bool passive, std::string* error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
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

// Monotonic, so that setting the system's clock does not move a deadline. 2 s and 345678901 ns
// give 2345.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Puts back the brackets that ParseEndpoint took off: host ::1 with port 7788 gives [::1]:7788.
std::string Describe(const Endpoint& e) {
  return e.host.find(':') != std::string::npos ? "[" + e.host + "]:" + e.port
                                               : e.host + ":" + e.port;
}

// One non-blocking connect, polled in slices so that a cancel or the deadline ends it.
// 0 connected; otherwise an errno value (ETIMEDOUT at the deadline, ECANCELED on cancel).
int ConnectOne(int fd, const addrinfo* a, int64_t deadline_ms, const std::atomic<bool>* cancel) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS)
      return errno;
    for (;;) {
      if (cancel != nullptr && cancel->load())
        return ECANCELED;
      const int64_t left = deadline_ms - NowMs();
      if (left <= 0)
        return ETIMEDOUT;
      pollfd p = {fd, POLLOUT, 0};
      const int r = poll(&p, 1, static_cast<int>(left < kCancelPollMs ? left : kCancelPollMs));
      if (r < 0 && errno != EINTR)
        return errno;
      if (r > 0)
        break;
    }
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0)
      return so_error;
  }
  fcntl(fd, F_SETFL, flags);
  return 0;
}

}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint* endpoint, std::string* error) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "address '" + text + "' is not [IPV6]:PORT";
      return false;
    }
    // In [::1]:7788 the bracket closes at 4: the host is the 3 characters from 1, the port begins
    // at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // A second colon is refused: in ::1:7788 nothing marks where the address ends.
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
  // An empty host, as in :7788, becomes loopback, so leaving it out does not open a listener to
  // the network.
  endpoint->host = host.empty() ? "127.0.0.1" : host;
  // Printing the value drops leading zeros: 00080 becomes 80.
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

int ListenTcp(const std::string& address, int backlog, bool* loopback, std::string* error) {
  Endpoint endpoint;
  if (!ParseEndpoint(address, &endpoint, error))
    return -1;
  AddrInfoList list = Resolve(endpoint, true, error);
  if (list == nullptr)
    return -1;
  const addrinfo* a = list.get();
  const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
    *error = errno == EADDRINUSE ? "port in use: " + address
                                 : "cannot listen on " + address + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  if (listen(fd, backlog) != 0) {
    *error = "cannot listen on " + address + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  *loopback = IsLoopback(a->ai_addr);
  return fd;
}

int ConnectTcp(const std::string& address,
               int timeout_ms,
               const std::atomic<bool>* cancel,
               std::string* error) {
  Endpoint endpoint;
  if (!ParseEndpoint(address, &endpoint, error))
    return -1;
  AddrInfoList list = Resolve(endpoint, false, error);
  if (list == nullptr)
    return -1;
  const int64_t deadline = NowMs() + timeout_ms;
  int last = ECONNREFUSED;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    last = ConnectOne(fd, a, deadline, cancel);
    if (last == 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return fd;
    }
    close(fd);
    if (last == ECANCELED || last == ETIMEDOUT)
      break;
  }
  const std::string where = Describe(endpoint);
  if (last == ECANCELED) {
    *error = "stopped";
  } else if (last == ETIMEDOUT) {
    *error = "no answer from " + where + " within " + DescribeMs(timeout_ms);
  } else if (last == ECONNREFUSED) {
    *error = "connection refused: " + address;
  } else {
    *error = "cannot connect to " + where + ": " + strerror(last);
  }
  return -1;
}

std::string PeerName(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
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

}  // namespace kelo_host
