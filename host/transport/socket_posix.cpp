/*
 * Maps the common socket calls onto POSIX ones, mostly one system call each. Failures are left in
 * errno, which LastSocketError reads, so a caller has to ask before another call overwrites it.
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "transport/socket.h"

namespace kelo_host {

bool StartSockets(std::string*) {
  return true;
}

int LastSocketError() {
  return errno;
}

std::string SocketErrorText(int code) {
  return strerror(code);
}

bool ConnectInProgress(int code) {
  return code == EINPROGRESS;
}

bool ConnectionReset(int code) {
  return code == ECONNRESET;
}

Socket OpenSocket(int family, int type, int protocol) {
  // Close-on-exec is set in the same call, which leaves no moment in which another thread's fork
  // and exec could pass the descriptor on.
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

void CloseSocket(Socket socket) {
  if (socket != kNoSocket)
    close(socket);
}

Socket AcceptSocket(Socket listener, int* error) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // A connection that went away before it was taken is no failure of the listener.
    const bool none = errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EPROTO;
    *error = none ? 0 : errno;
    return kNoSocket;
  }
  SetNonBlocking(fd, false);
  return fd;
}

void SetNonBlocking(Socket socket, bool non_blocking) {
  // Reads the flags first so that the others on the descriptor stay as they are.
  const int flags = fcntl(socket, F_GETFL);
  fcntl(socket, F_SETFL, non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void SetListenerAddressUse(Socket listener) {
  // The port of a sender that just ended may still have connections in TIME_WAIT.
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
}

void SetNoDelay(Socket socket) {
  const int one = 1;
  // Turns off Nagle's algorithm: small writes go out at once instead of waiting to be joined.
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void SetSendTimeout(Socket socket, int ms) {
  // 1500 ms become 1 s and 500000 us. Zero would mean no time-out at all.
  timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int PendingConnectError(Socket socket) {
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  getsockopt(socket, SOL_SOCKET, SO_ERROR, &so_error, &len);
  return so_error;
}

void ShutdownSocket(Socket socket) {
  shutdown(socket, SHUT_RDWR);
}

void ShutdownSocketReads(Socket socket) {
  shutdown(socket, SHUT_RD);
}

long ReceiveSome(Socket socket, uint8_t* data, size_t length) {
  return recv(socket, data, length, 0);
}

long SendSome(Socket socket, const uint8_t* data, size_t length) {
  // Without MSG_NOSIGNAL, a send to a peer that has gone could raise SIGPIPE, which ends the
  // process by default.
  return send(socket, data, length, MSG_NOSIGNAL);
}

int WaitSocketOnce(Socket socket, SocketWait what, int timeout_ms) {
  pollfd p = {socket, static_cast<short>(what == SocketWait::kRead ? POLLIN : POLLOUT), 0};
  // poll reports POLLERR and POLLHUP unasked, so a failed connect or a broken connection counts as
  // ready, and the caller's next step on the socket finds the error.
  return poll(&p, 1, timeout_ms) < 0 ? -1 : p.revents != 0 ? 1 : 0;
}

int WaitTwoSocketsOnce(Socket first, Socket second, int timeout_ms, bool ready[2]) {
  // poll skips the negative descriptors that stand for none.
  pollfd p[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  const int r = poll(p, 2, timeout_ms);
  ready[0] = r > 0 && p[0].revents != 0;
  ready[1] = r > 0 && p[1].revents != 0;
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace kelo_host
