// Winsock. Waits use select rather than WSAPoll: WSAPoll does not report a connect that
// fails, select names it in its exception set.
#include "transport/socket.h"

#include <windows.h>

#include "system/win32_error.h"

namespace kelo_host {

// Puts Winsock behind the socket functions the transport code calls. StartSockets has to succeed
// before the others can work. Sockets from OpenSocket and AcceptSocket are kept from child
// processes and go back through CloseSocket. The two wait functions make a single select call and
// count a failed socket as ready, so the caller learns the error from its next call on it.
bool StartSockets(std::string* error) {
  WSADATA data;
  const int r = WSAStartup(MAKEWORD(2, 2), &data);
  // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on until it has
  // succeeded.
  if (r != 0) {
    *error = "no Winsock 2.2: " + SocketErrorText(r);
    return false;
  }
  return true;
}

int LastSocketError() {
  return WSAGetLastError();
}

std::string SocketErrorText(int code) {
  return Win32ErrorText(static_cast<DWORD>(code));
}

// Winsock reports a non-blocking connect that has started as WSAEWOULDBLOCK, where POSIX says
// EINPROGRESS.
bool ConnectInProgress(int code) {
  return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}

bool ConnectionReset(int code) {
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN;
}

namespace {

// An inherited copy in a child process would keep the connection or port open after this process
// closes its own.
void KeepFromChildren(Socket s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Socket OpenSocket(int family, int type, int protocol) {
  const Socket s = socket(family, type, protocol);
  if (s != INVALID_SOCKET)
    KeepFromChildren(s);
  return s;
}

void CloseSocket(Socket socket) {
  if (socket != kNoSocket)
    closesocket(socket);
}

Socket AcceptSocket(Socket listener, int* error) {
  const Socket s = accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int code = WSAGetLastError();
    // Nothing to accept, an interrupted call, or a client that left before it was accepted: the
    // listener is still good, so *error is 0 beside kNoSocket.
    const bool none = code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAECONNRESET;
    *error = none ? 0 : code;
    return kNoSocket;
  }
  // An accepted socket inherits the listener's non-blocking mode.
  SetNonBlocking(s, false);
  KeepFromChildren(s);
  return s;
}

void SetNonBlocking(Socket socket, bool non_blocking) {
  u_long mode = non_blocking ? 1 : 0;
  ioctlsocket(socket, FIONBIO, &mode);
}

void SetListenerAddressUse(Socket listener) {
  // Windows lets a listener take its port again at once without SO_REUSEADDR, which there
  // would let another program take a port in use; exclusive use refuses that.
  const BOOL one = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof(one));
}

void SetNoDelay(Socket socket) {
  const BOOL one = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

void SetSendTimeout(Socket socket, int ms) {
  // Winsock takes this option as a DWORD of milliseconds, not a timeval; 0 means no time-out.
  const DWORD timeout = static_cast<DWORD>(ms);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
             sizeof(timeout));
}

// Tells how a non-blocking connect ended once its wait returns: 0 for success, otherwise the error
// code.
int PendingConnectError(Socket socket) {
  int so_error = 0;
  int len = sizeof(so_error);
  getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
  return so_error;
}

void ShutdownSocket(Socket socket) {
  shutdown(socket, SD_BOTH);
}

// Sending stays possible, so a last message can still go out.
void ShutdownSocketReads(Socket socket) {
  shutdown(socket, SD_RECEIVE);
}

long ReceiveSome(Socket socket, uint8_t* data, size_t length) {
  // recv takes an int: a length of 3 GiB would turn negative, so one call asks for at most 1 GiB.
  const int n = static_cast<int>(length > 0x40000000u ? 0x40000000u : length);
  return recv(socket, reinterpret_cast<char*>(data), n, 0);
}

long SendSome(Socket socket, const uint8_t* data, size_t length) {
  // Capped as in ReceiveSome, so the count sent can be less than length.
  const int n = static_cast<int>(length > 0x40000000u ? 0x40000000u : length);
  return send(socket, reinterpret_cast<const char*>(data), n, 0);
}

int WaitSocketOnce(Socket socket, SocketWait what, int timeout_ms) {
  // Winsock's select fails when its sets are empty, so a wait without a socket is a plain sleep.
  if (socket == kNoSocket) {
    Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  // 2500 ms becomes 2 s and 500000 µs. A negative time-out passes a null pointer instead, which
  // waits without limit.
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int r = what == SocketWait::kRead
                    ? select(0, &ready, nullptr, &failed, timeout_ms < 0 ? nullptr : &tv)
                    : select(0, nullptr, &ready, &failed, timeout_ms < 0 ? nullptr : &tv);
  return r == SOCKET_ERROR ? -1 : r > 0 ? 1 : 0;
}

int WaitTwoSocketsOnce(Socket first, Socket second, int timeout_ms, bool ready[2]) {
  ready[0] = ready[1] = false;
  if (first == kNoSocket && second == kNoSocket) {
    Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  for (Socket s : {first, second}) {
    if (s != kNoSocket) {
      FD_SET(s, &readable);
      FD_SET(s, &failed);
    }
  }
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int r = select(0, &readable, nullptr, &failed, timeout_ms < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR)
    return -1;
  const Socket sockets[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    // select leaves in the sets only the sockets that are ready or failed.
    ready[i] = sockets[i] != kNoSocket &&
               (FD_ISSET(sockets[i], &readable) || FD_ISSET(sockets[i], &failed));
  }
  return r > 0 ? 1 : 0;
}

}  // namespace kelo_host
