// The system's sockets for the demo hosts, with the few names that differ between the POSIX
// sockets of Linux and Winsock made common: the socket's type, closing it, its error codes,
// waiting on it, blocking mode and time-outs. Everything else (getaddrinfo, bind, listen,
// connect, getpeername, inet_ntop) has the same name on both and comes from the system headers
// included here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <string>

namespace kelo_host {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
using SocketLength = int;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
using SocketLength = socklen_t;
#endif

// The error codes that the hosts tell apart: errno values on Linux, WSA codes on Windows.
enum SocketErrorCode : int {
#ifdef _WIN32
  kSocketInterrupted = WSAEINTR,
  kSocketWouldBlock = WSAEWOULDBLOCK,
  kSocketRefused = WSAECONNREFUSED,
  kSocketTimedOut = WSAETIMEDOUT,
  kSocketCanceled = WSAECANCELLED,
  kSocketAddressInUse = WSAEADDRINUSE,
#else
  kSocketInterrupted = EINTR,
  kSocketWouldBlock = EAGAIN,
  kSocketRefused = ECONNREFUSED,
  kSocketTimedOut = ETIMEDOUT,
  kSocketCanceled = ECANCELED,
  kSocketAddressInUse = EADDRINUSE,
#endif
};

// On Linux, shutting a socket down wakes every thread that waits on it; Winsock promises no
// such thing, so a wait that another thread may have to end is cut into slices there (see
// WaitSocket).
#ifdef _WIN32
inline constexpr bool kShutdownWakesWaiters = false;
#else
inline constexpr bool kShutdownWakesWaiters = true;
#endif

// Makes the sockets usable (WSAStartup on Windows; nothing on Linux). Once per process,
// before any other call here. False with a one-line error.
bool StartSockets(std::string* error);

// The error code of the last failed call of this thread (errno, or WSAGetLastError).
int LastSocketError();
// The system's text for an error code.
std::string SocketErrorText(int code);
// True when a connect on a non-blocking socket goes on in the background.
bool ConnectInProgress(int code);
// True for the codes that mean the peer reset or aborted the connection.
bool ConnectionReset(int code);

// A stream socket that child processes do not inherit; kNoSocket on failure.
Socket OpenSocket(int family, int type, int protocol);
void CloseSocket(Socket socket);
// Takes the next connection that waits on a non-blocking listener, as a blocking socket that
// child processes do not inherit. kNoSocket with *error set to the code when there is none
// (kSocketWouldBlock) or accepting failed.
Socket AcceptSocket(Socket listener, int* error);
void SetNonBlocking(Socket socket, bool non_blocking);
// A listener may take its port again at once after a restart, and no other program may take
// it while it listens.
void SetListenerAddressUse(Socket listener);
void SetNoDelay(Socket socket);
// A send that the peer does not take within ms fails.
void SetSendTimeout(Socket socket, int ms);
// The result of a non-blocking connect once the socket is writable: 0 or the error code.
int PendingConnectError(Socket socket);
// Ends the stream in both directions.
void ShutdownSocket(Socket socket);
// Ends the receiving direction only (a wait for data returns, a read finds the end); the
// socket can still send.
void ShutdownSocketReads(Socket socket);

// One recv or send: the bytes moved, 0 at the end of the stream (recv), -1 on an error (see
// LastSocketError). A send never raises a signal.
long ReceiveSome(Socket socket, uint8_t* data, size_t length);
long SendSome(Socket socket, const uint8_t* data, size_t length);

enum class SocketWait { kRead, kWrite };
// Waits until the socket is readable (or at its end), or writable (or its connect failed),
// for at most timeout_ms (-1: without limit). kNoSocket only lets the time pass. When
// give_up is not null, the wait looks at it every 100 ms and ends once it is set. 1 ready,
// 0 nothing within the time (or given up), -1 an error (see LastSocketError; a signal gives
// kSocketInterrupted).
int WaitSocket(Socket socket, SocketWait what, int timeout_ms, const std::atomic<bool>* give_up);
// One wait of the system (poll, or select), for WaitSocket: the same results, no slices.
int WaitSocketOnce(Socket socket, SocketWait what, int timeout_ms);
// One wait until either socket is readable (or in error); kNoSocket stands for none. 1 with
// ready[i] set for the ready ones, 0 after timeout_ms, -1 on an error.
int WaitTwoSocketsOnce(Socket first, Socket second, int timeout_ms, bool ready[2]);

}  // namespace kelo_host
