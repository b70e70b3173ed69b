// A client of the desktop's screen-cast portal (org.freedesktop.portal.ScreenCast on the
// session bus): one session that casts one monitor, and the PipeWire remote that carries it.
//
// Threads: one thread at a time. The capture object checks the portal with Connect on its
// capture thread and then hands the object to its session thread, which does the rest.
#pragma once

#include <cstdint>
#include <string>

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;
typedef struct sd_bus_slot sd_bus_slot;

namespace kse::capture2020::wayland {

class PortalScreenCast {
 public:
  enum class StartResult { kStarted, kCancelled, kFailed, kAborted };

  PortalScreenCast() = default;
  // Closes the session and the bus connection.
  ~PortalScreenCast();
  PortalScreenCast(const PortalScreenCast&) = delete;
  PortalScreenCast& operator=(const PortalScreenCast&) = delete;

  // Opens the session bus (DBUS_SESSION_BUS_ADDRESS) and asks the portal, which D-Bus starts
  // when needed, what it offers. True when it can cast a monitor. Waits at most timeout_ms.
  bool Connect(int timeout_ms);
  uint32_t version() const { return version_; }

  // CreateSession, SelectSources (one monitor; the cursor drawn into the pictures when
  // embed_cursor and the portal can) and Start. Start may wait for the user's choice in a
  // dialog of the desktop: the answer is waited for as long as it takes, until abort_fd
  // becomes readable (kAborted). kCancelled: the user declined. On kStarted, node_id is the
  // PipeWire node of the stream.
  StartResult Start(bool embed_cursor, int abort_fd, uint32_t* node_id);
  // A descriptor of the PipeWire remote of the started session, owned by the caller; -1 on
  // failure.
  int OpenPipeWireRemote();

  // For the session thread's poll: the bus descriptor, the poll events it needs now and the
  // time in milliseconds until it must be processed anyway (-1: none).
  int fd() const;
  short poll_events() const;
  int poll_timeout_ms() const;
  // Handles what arrived on the bus. False when the bus connection is gone or the portal
  // closed the session (the user ended the cast, the compositor went away).
  bool Process();

 private:
  // Calls a portal method that answers through a request object and waits for its Response,
  // as Start describes. On success *response holds the reply's results, positioned at its
  // a{sv}.
  StartResult Request(sd_bus_message* call, int abort_fd, sd_bus_message** response);
  bool NewCall(const char* method, sd_bus_message** call);
  std::string NextToken();
  void CloseSession();

  sd_bus* bus_ = nullptr;
  std::string sender_;  // our unique name without ':' and with '.' as '_'
  uint32_t version_ = 0;
  uint32_t cursor_modes_ = 0;
  std::string session_;  // object path of the session; empty before CreateSession
  sd_bus_slot* closed_slot_ = nullptr;
  bool closed_ = false;
};

}  // namespace kse::capture2020::wayland
