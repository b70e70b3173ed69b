#include "wayland/portal_screencast.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kse::capture2020::wayland {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
// Method calls themselves answer at once; only the Response of a request may wait for a user.
constexpr uint64_t kCallTimeoutUs = 10 * 1000 * 1000;

// Tokens are unique within the process, so that two capture objects never share a request
// path.
std::atomic<int> g_token_counter{0};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&e); }
};

// The Response of one request, filled by the signal handler.
struct Pending {
  bool answered = false;
  uint32_t code = 2;
  sd_bus_message* results = nullptr;  // a reference, positioned at the results
};

int OnResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<Pending*>(userdata);
  if (pending->answered)
    return 0;
  pending->answered = true;
  if (sd_bus_message_read(m, "u", &pending->code) < 0) {
    pending->code = 2;
    return 0;
  }
  pending->results = sd_bus_message_ref(m);
  return 0;
}

int OnClosed(sd_bus_message*, void* userdata, sd_bus_error*) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

// Reads a variant holding a string or an object path.
bool ReadVariantString(sd_bus_message* m, std::string* out) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents ||
      (strcmp(contents, "s") != 0 && strcmp(contents, "o") != 0))
    return false;
  const char* value = nullptr;
  if (sd_bus_message_enter_container(m, 'v', contents) < 0 ||
      sd_bus_message_read_basic(m, contents[0], &value) < 0 || !value)
    return false;
  *out = value;
  return sd_bus_message_exit_container(m) >= 0;
}

// Walks an a{sv}; handler(key) reads the variant and returns true, or returns false to have
// it skipped. False when the message is malformed.
template <typename Handler>
bool ForEachOption(sd_bus_message* m, Handler handler) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
    return false;
  for (;;) {
    int r = sd_bus_message_enter_container(m, 'e', "sv");
    if (r < 0)
      return false;
    if (r == 0)
      break;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0 || !key)
      return false;
    if (!handler(key) && sd_bus_message_skip(m, "v") < 0)
      return false;
    if (sd_bus_message_exit_container(m) < 0)
      return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// The node of the first stream in Start's "streams" variant, a(ua{sv}).
bool ReadFirstNode(sd_bus_message* m, uint32_t* node) {
  if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") < 0 ||
      sd_bus_message_enter_container(m, 'a', "(ua{sv})") < 0)
    return false;
  bool found = false;
  for (;;) {
    int r = sd_bus_message_enter_container(m, 'r', "ua{sv}");
    if (r < 0)
      return false;
    if (r == 0)
      break;
    uint32_t id = 0;
    if (sd_bus_message_read(m, "u", &id) < 0 || sd_bus_message_skip(m, "a{sv}") < 0 ||
        sd_bus_message_exit_container(m) < 0)
      return false;
    if (!found)
      *node = id;
    found = true;
  }
  return sd_bus_message_exit_container(m) >= 0 && sd_bus_message_exit_container(m) >= 0 && found;
}

}  // namespace

PortalScreenCast::~PortalScreenCast() {
  CloseSession();
  sd_bus_flush_close_unref(bus_);
}

bool PortalScreenCast::Connect(int timeout_ms) {
  if (bus_)
    return true;
  if (sd_bus_open_user(&bus_) < 0) {
    bus_ = nullptr;
    return false;
  }
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus_, &unique) < 0 || !unique || unique[0] != ':')
    return false;
  sender_ = unique + 1;
  for (char& c : sender_)
    if (c == '.')
      c = '_';
  // The first call may start the portal.
  sd_bus_set_method_call_timeout(bus_, static_cast<uint64_t>(timeout_ms) * 1000);
  Error error;
  if (sd_bus_get_property_trivial(bus_, kPortal, kPortalPath, kScreenCast, "version", &error.e, 'u',
                                  &version_) < 0)
    return false;
  uint32_t sources = 0;
  if (sd_bus_get_property_trivial(bus_, kPortal, kPortalPath, kScreenCast, "AvailableSourceTypes",
                                  &error.e, 'u', &sources) < 0 ||
      !(sources & kSourceMonitor))
    return false;
  // Version 1 of the interface has no cursor modes.
  if (sd_bus_get_property_trivial(bus_, kPortal, kPortalPath, kScreenCast, "AvailableCursorModes",
                                  &error.e, 'u', &cursor_modes_) < 0)
    cursor_modes_ = 0;
  sd_bus_set_method_call_timeout(bus_, kCallTimeoutUs);
  return true;
}

std::string PortalScreenCast::NextToken() {
  return "kse" + std::to_string(getpid()) + "_" + std::to_string(++g_token_counter);
}

bool PortalScreenCast::NewCall(const char* method, sd_bus_message** call) {
  return sd_bus_message_new_method_call(bus_, call, kPortal, kPortalPath, kScreenCast, method) >= 0;
}

PortalScreenCast::StartResult PortalScreenCast::Request(sd_bus_message* call,
                                                        int abort_fd,
                                                        sd_bus_message** response) {
  // The call already holds its arguments and an open options array; the handle token that
  // names the request object comes last.
  const std::string token = NextToken();
  if (sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str()) < 0 ||
      sd_bus_message_close_container(call) < 0)
    return StartResult::kFailed;
  // Subscribed before the call, at the path the portal will use, so that an early Response
  // is not missed.
  const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
  Pending pending;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(bus_, &slot, nullptr, path.c_str(), kRequest, "Response", OnResponse,
                          &pending) < 0)
    return StartResult::kFailed;
  struct SlotGuard {
    sd_bus_slot* s;
    ~SlotGuard() { sd_bus_slot_unref(s); }
  } guard{slot};
  Message reply;
  Error error;
  if (sd_bus_call(bus_, call, kCallTimeoutUs, &error.e, &reply.m) < 0) {
    return StartResult::kFailed;
  }
  const char* handle = nullptr;
  if (sd_bus_message_read(reply.m, "o", &handle) < 0 || !handle)
    return StartResult::kFailed;
  // An older portal may answer at another path; only the one it names counts.
  if (path != handle) {
    sd_bus_slot_unref(guard.s);
    guard.s = nullptr;
    if (sd_bus_match_signal(bus_, &guard.s, nullptr, handle, kRequest, "Response", OnResponse,
                            &pending) < 0)
      return StartResult::kFailed;
  }
  while (!pending.answered) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0)
      return StartResult::kFailed;
    if (r > 0)
      continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), poll_events(), 0}, {abort_fd, POLLIN, 0}};
    if (poll(fds, 2, poll_timeout_ms()) < 0 && errno != EINTR)
      return StartResult::kFailed;
    if (fds[1].revents & POLLIN) {
      // Withdraws the question (a dialog on screen goes away).
      sd_bus_call_method(bus_, kPortal, handle, kRequest, "Close", nullptr, nullptr, "");
      return StartResult::kAborted;
    }
  }
  if (pending.code != 0) {
    sd_bus_message_unref(pending.results);
    return pending.code == 1 ? StartResult::kCancelled : StartResult::kFailed;
  }
  *response = pending.results;
  return StartResult::kStarted;
}

PortalScreenCast::StartResult PortalScreenCast::Start(bool embed_cursor,
                                                      int abort_fd,
                                                      uint32_t* node_id) {
  if (!bus_)
    return StartResult::kFailed;
  // CreateSession
  Message call;
  Message answer;
  const std::string session_token = NextToken();
  if (!NewCall("CreateSession", &call.m) ||
      sd_bus_message_open_container(call.m, 'a', "{sv}") < 0 ||
      sd_bus_message_append(call.m, "{sv}", "session_handle_token", "s", session_token.c_str()) < 0)
    return StartResult::kFailed;
  StartResult result = Request(call.m, abort_fd, &answer.m);
  if (result != StartResult::kStarted)
    return result;
  std::string session;
  if (!ForEachOption(answer.m,
                     [&](const char* key) {
                       return strcmp(key, "session_handle") == 0 &&
                              ReadVariantString(answer.m, &session);
                     }) ||
      session.empty())
    return StartResult::kFailed;
  session_ = session;
  // The portal closes the session when the user ends the cast or the compositor goes away.
  if (sd_bus_match_signal(bus_, &closed_slot_, nullptr, session_.c_str(), kSession, "Closed",
                          OnClosed, &closed_) < 0)
    return StartResult::kFailed;

  // SelectSources: one monitor.
  Message select;
  Message selected;
  uint32_t cursor = 0;
  if (cursor_modes_ & (embed_cursor ? kCursorEmbedded : kCursorHidden))
    cursor = embed_cursor ? kCursorEmbedded : kCursorHidden;
  if (!NewCall("SelectSources", &select.m) ||
      sd_bus_message_append(select.m, "o", session_.c_str()) < 0 ||
      sd_bus_message_open_container(select.m, 'a', "{sv}") < 0 ||
      sd_bus_message_append(select.m, "{sv}", "types", "u", kSourceMonitor) < 0 ||
      sd_bus_message_append(select.m, "{sv}", "multiple", "b", 0) < 0 ||
      (cursor != 0 && sd_bus_message_append(select.m, "{sv}", "cursor_mode", "u", cursor) < 0))
    return StartResult::kFailed;
  result = Request(select.m, abort_fd, &selected.m);
  if (result != StartResult::kStarted)
    return result;

  // Start: where the desktop may ask the user. No parent window: the host's window is not
  // known here.
  Message start;
  Message started;
  if (!NewCall("Start", &start.m) ||
      sd_bus_message_append(start.m, "os", session_.c_str(), "") < 0 ||
      sd_bus_message_open_container(start.m, 'a', "{sv}") < 0)
    return StartResult::kFailed;
  result = Request(start.m, abort_fd, &started.m);
  if (result != StartResult::kStarted)
    return result;
  bool have_node = false;
  if (!ForEachOption(started.m,
                     [&](const char* key) {
                       if (strcmp(key, "streams") != 0)
                         return false;
                       have_node = ReadFirstNode(started.m, node_id);
                       return true;
                     }) ||
      !have_node)
    return StartResult::kFailed;
  return StartResult::kStarted;
}

int PortalScreenCast::OpenPipeWireRemote() {
  if (!bus_ || session_.empty())
    return -1;
  Message reply;
  Error error;
  if (sd_bus_call_method(bus_, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote", &error.e,
                         &reply.m, "oa{sv}", session_.c_str(), 0) < 0)
    return -1;
  int fd = -1;
  if (sd_bus_message_read(reply.m, "h", &fd) < 0 || fd < 0)
    return -1;
  // The descriptor belongs to the message.
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

int PortalScreenCast::fd() const {
  return bus_ ? sd_bus_get_fd(bus_) : -1;
}

short PortalScreenCast::poll_events() const {
  int events = bus_ ? sd_bus_get_events(bus_) : 0;
  return static_cast<short>(events < 0 ? 0 : events);
}

int PortalScreenCast::poll_timeout_ms() const {
  uint64_t usec = 0;
  if (!bus_ || sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX)
    return -1;
  // An absolute time of CLOCK_MONOTONIC.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  if (usec <= now_us)
    return 0;
  const uint64_t ms = (usec - now_us + 999) / 1000;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

bool PortalScreenCast::Process() {
  if (!bus_)
    return false;
  for (;;) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0)
      return false;
    if (r == 0)
      break;
  }
  return !closed_;
}

void PortalScreenCast::CloseSession() {
  sd_bus_slot_unref(closed_slot_);
  closed_slot_ = nullptr;
  if (bus_ && !session_.empty() && !closed_) {
    // Ends the cast at once (the desktop's sharing indicator goes too); no answer is awaited.
    Message call;
    if (sd_bus_message_new_method_call(bus_, &call.m, kPortal, session_.c_str(), kSession,
                                       "Close") >= 0) {
      sd_bus_message_set_expect_reply(call.m, 0);
      sd_bus_send(bus_, call.m, nullptr);
    }
  }
  session_.clear();
}

}  // namespace kse::capture2020::wayland
