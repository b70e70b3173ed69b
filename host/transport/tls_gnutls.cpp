#include <errno.h>
#include <gnutls/gnutls.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "system/clock.h"
#include "system/user_files.h"
#include "transport/tls.h"

namespace kelo_host {
namespace {

// TLS 1.3 only, authenticated by the pre-shared key alone, always with an ephemeral key
// exchange (psk_dhe_ke): no certificates, no plain-PSK mode without forward secrecy. The
// groups are named rather than taken from the system's defaults, so that what is offered
// does not change with them: the elliptic curves only. Both ends are these programs, which
// always share X25519; finite-field groups would only add a far costlier key exchange that
// a peer without the secret could ask for.
constexpr char kPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+ECDHE-PSK:-GROUP-ALL:+GROUP-X25519:"
    "+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448";
// Both sides name the key the same way; the name is not secret.
constexpr char kIdentity[] = "kelo";
constexpr size_t kMinSecretBytes = 16;
constexpr size_t kMaxSecretBytes = 4096;
// The largest secret file: the longest secret and a line end (CR LF) after it.
constexpr size_t kMaxSecretFileBytes = kMaxSecretBytes + 2;

}  // namespace

const char* TlsMissing() {
  return nullptr;
}

bool Secret::Load(const std::string& path, std::string* error) {
  std::string bytes;
  if (!ReadPrivateFile(path, "secret file", kMaxSecretFileBytes, &bytes, error))
    return false;
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == ' ' ||
                            bytes.back() == '\t')) {
    bytes.pop_back();
  }
  if (bytes.size() < kMinSecretBytes || bytes.size() > kMaxSecretBytes) {
    *error = "the secret in " + path + " must be 16 to 4096 bytes long (for example: head -c 32 " +
             "/dev/urandom | base64 > " + path + ")";
    return false;
  }
  bytes_ = std::move(bytes);
  return true;
}

struct TlsSession::State {
  gnutls_session_t session = nullptr;
  gnutls_psk_server_credentials_t server_credentials = nullptr;
  gnutls_psk_client_credentials_t client_credentials = nullptr;
  std::string key;
  int fd = -1;
  const std::atomic<bool>* reads_stopped = nullptr;  // not owned
  std::atomic<bool> peer_canceled{false};
  std::atomic<bool> peer_proven{false};
  // Taken by every send, so that the reading thread's alerts never meet a write.
  std::mutex send_mutex;

  ~State() {
    if (session != nullptr)
      gnutls_deinit(session);
    if (server_credentials != nullptr)
      gnutls_psk_free_server_credentials(server_credentials);
    if (client_credentials != nullptr)
      gnutls_psk_free_client_credentials(client_credentials);
  }

  // The server's key lookup: only the one identity, with the one key.
  static int ServerKey(gnutls_session_t session, const char* identity, gnutls_datum_t* key) {
    const auto* self = static_cast<const State*>(gnutls_session_get_ptr(session));
    if (self == nullptr || strcmp(identity, kIdentity) != 0)
      return -1;
    key->data = static_cast<unsigned char*>(gnutls_malloc(self->key.size()));
    if (key->data == nullptr)
      return -1;
    memcpy(key->data, self->key.data(), self->key.size());
    key->size = static_cast<unsigned int>(self->key.size());
    return 0;
  }

  // A server sends its Finished only once the client's binder has proven the key (a
  // HelloRetryRequest comes before that proof; the Finished never does).
  static int OnHandshakeMessage(gnutls_session_t session,
                                unsigned int type,
                                unsigned int,
                                unsigned int incoming,
                                const gnutls_datum_t*) {
    auto* self = static_cast<State*>(gnutls_session_get_ptr(session));
    if (self != nullptr && type == GNUTLS_HANDSHAKE_FINISHED && incoming == 0)
      self->peer_proven = true;
    return 0;
  }

  bool Init(int socket, bool server, const std::string& secret) {
    key = secret;
    fd = socket;
    // No SIGPIPE from a send to a peer that has gone, whatever the process does with it.
    const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_SIGNAL;
    if (gnutls_init(&session, flags) != GNUTLS_E_SUCCESS) {
      session = nullptr;
      return false;
    }
    gnutls_session_set_ptr(session, this);
    if (gnutls_priority_set_direct(session, kPriorities, nullptr) != GNUTLS_E_SUCCESS)
      return false;
    int r = GNUTLS_E_SUCCESS;
    if (server) {
      if (gnutls_psk_allocate_server_credentials(&server_credentials) != GNUTLS_E_SUCCESS)
        return false;
      gnutls_psk_set_server_credentials_function(server_credentials, &State::ServerKey);
      r = gnutls_credentials_set(session, GNUTLS_CRD_PSK, server_credentials);
      gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_FINISHED, GNUTLS_HOOK_POST,
                                         &State::OnHandshakeMessage);
    } else {
      if (gnutls_psk_allocate_client_credentials(&client_credentials) != GNUTLS_E_SUCCESS)
        return false;
      gnutls_datum_t datum = {reinterpret_cast<unsigned char*>(key.data()),
                              static_cast<unsigned int>(key.size())};
      if (gnutls_psk_set_client_credentials(client_credentials, kIdentity, &datum,
                                            GNUTLS_PSK_KEY_RAW) != GNUTLS_E_SUCCESS)
        return false;
      r = gnutls_credentials_set(session, GNUTLS_CRD_PSK, client_credentials);
    }
    if (r != GNUTLS_E_SUCCESS)
      return false;
    gnutls_transport_set_int(session, fd);
    return true;
  }

  bool stopped() const { return reads_stopped != nullptr && reads_stopped->load(); }

  // The text of a failure, with the alert's name when the peer sent one.
  std::string Describe(int code) {
    std::string text = gnutls_strerror(code);
    if (code == GNUTLS_E_FATAL_ALERT_RECEIVED || code == GNUTLS_E_WARNING_ALERT_RECEIVED) {
      const gnutls_alert_description_t alert = gnutls_alert_get(session);
      if (alert == GNUTLS_A_USER_CANCELED)
        peer_canceled = true;
      const char* name = gnutls_alert_get_name(alert);
      text += std::string(" (") + (name != nullptr ? name : "unknown alert") + ")";
    }
    return text;
  }

  // The fatal alert that fits a failure (none for one the peer ended with an alert, or for
  // a broken stream). A write in progress on the other thread wins: then nothing is sent.
  void AlertFor(int code) {
    if (code == GNUTLS_E_FATAL_ALERT_RECEIVED || code == GNUTLS_E_WARNING_ALERT_RECEIVED)
      return;
    std::unique_lock<std::mutex> lock(send_mutex, std::try_to_lock);
    if (lock.owns_lock())
      gnutls_alert_send_appropriate(session, code);
  }

  // A handshake given up for a reason that is no fault of the protocol: user_canceled, then
  // close_notify.
  void Cancel() {
    std::unique_lock<std::mutex> lock(send_mutex, std::try_to_lock);
    if (!lock.owns_lock())
      return;
    if (gnutls_alert_send(session, GNUTLS_AL_WARNING, GNUTLS_A_USER_CANCELED) == GNUTLS_E_SUCCESS)
      gnutls_alert_send(session, GNUTLS_AL_WARNING, GNUTLS_A_CLOSE_NOTIFY);
  }
};

std::unique_ptr<TlsSession> TlsSession::Create(Socket socket,
                                               bool server,
                                               const std::string& key,
                                               const std::atomic<bool>* reads_stopped) {
  auto state = std::make_unique<State>();
  state->reads_stopped = reads_stopped;
  if (!state->Init(socket, server, key))
    return nullptr;
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(state)));
}

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsSession::~TlsSession() = default;

bool TlsSession::peer_canceled() const {
  return state_->peer_canceled;
}

bool TlsSession::peer_proven() const {
  return state_->peer_proven;
}

bool TlsSession::Handshake(int timeout_ms, std::string* error) {
  const int64_t deadline = NowMs() + timeout_ms;
  int r;
  for (;;) {
    const int64_t left = deadline - NowMs();
    gnutls_handshake_set_timeout(state_->session,
                                 static_cast<unsigned int>(std::max<int64_t>(1, left)));
    r = gnutls_handshake(state_->session);
    // A signal, or a record cut short by a stop: go on while there is time and no stop.
    if ((r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED) || state_->stopped() ||
        NowMs() >= deadline)
      break;
  }
  if (r == GNUTLS_E_SUCCESS)
    return true;
  if (state_->stopped()) {
    state_->Cancel();
    *error = "the handshake was stopped";
  } else if (r == GNUTLS_E_TIMEDOUT || r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
    state_->Cancel();
    *error = "no TLS handshake within " + DescribeMs(timeout_ms);
  } else {
    state_->AlertFor(r);
    *error = "TLS handshake failed: " + state_->Describe(r);
  }
  return false;
}

ReadResult TlsSession::Read(uint8_t* data,
                            size_t length,
                            size_t* got,
                            int timeout_ms,
                            std::string* error) {
  const int64_t deadline = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
  for (;;) {
    int left = -1;
    if (deadline >= 0)
      left = static_cast<int>(std::max<int64_t>(0, deadline - NowMs()));
    // The next record is waited for here rather than inside GnuTLS: a stop then ends the wait
    // before GnuTLS reads the end of the stream, which would leave the session unable to send
    // the goodbye that says why.
    if (gnutls_record_check_pending(state_->session) == 0) {
      const int ready = WaitSocketOnce(state_->fd, SocketWait::kRead, left);
      if (state_->stopped())
        return ReadResult::kClosed;
      if (ready < 0 && LastSocketError() == kSocketInterrupted)
        continue;
      if (ready == 0)
        return ReadResult::kTimeout;
      if (deadline >= 0)
        left = static_cast<int>(std::max<int64_t>(1, deadline - NowMs()));
    }
    // A record that arrives only in part within the time-out counts as a time-out too.
    gnutls_record_set_timeout(state_->session, left < 0 ? 0u : static_cast<unsigned>(left));
    const ssize_t r = gnutls_record_recv(state_->session, data, length);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return ReadResult::kOk;
    }
    if (r == 0 || r == GNUTLS_E_PREMATURE_TERMINATION)
      return ReadResult::kClosed;
    if (r == GNUTLS_E_TIMEDOUT)
      return ReadResult::kTimeout;
    if (r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_AGAIN)
      continue;
    const int code = static_cast<int>(r);
    state_->AlertFor(code);
    const std::string text = state_->Describe(code);
    if (error != nullptr)
      *error = text;
    return ReadResult::kError;
  }
}

long TlsSession::Write(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(state_->send_mutex);
  for (;;) {
    const ssize_t n = gnutls_record_send(state_->session, data, length);
    if (n != GNUTLS_E_INTERRUPTED)
      return n;
  }
}

}  // namespace kelo_host
