/*
 * Loads the pre-shared secret and runs a GnuTLS session keyed with it. A session starts in Create,
 * where State::Init sets up the priorities and credentials for one role and attaches the
 * descriptor; Handshake must then succeed before Read and Write carry data. State owns the GnuTLS
 * objects and the key, and the server's key callback finds it again through the session pointer.
 * Handshake and Read turn GnuTLS results into error text or ReadResult values, while Write hands
 * the raw number back.
 */
#include <errno.h>
#include <gnutls/gnutls.h>
#include <string.h>
#include <time.h>

#include "options.h"
#include "tls.h"
#include "user_files.h"

namespace kelo_host {
namespace {

// TLS 1.3 only, authenticated by the pre-shared key alone, always with an ephemeral key
// exchange (psk_dhe_ke): no certificates, no plain-PSK mode without forward secrecy.
constexpr char kPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+ECDHE-PSK:+DHE-PSK";
// Both sides name the key the same way; the name is not secret.
constexpr char kIdentity[] = "kelo";
constexpr size_t kMinSecretBytes = 16;
constexpr size_t kMaxSecretBytes = 4096;
// The largest secret file: the longest secret and a line end (CR LF) after it.
constexpr size_t kMaxSecretFileBytes = kMaxSecretBytes + 2;

// Monotonic, so a change of the wall clock cannot stretch or cut a handshake deadline. 5 s and
// 250000000 ns give 5250.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

const char* TlsMissing() {
  return nullptr;
}

// Trims before checking the size, so files that differ only in their line end give both sides the
// same key: 16 characters plus CR LF are 18 bytes read and 16 kept. bytes_ changes only on
// success.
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

// The session keeps a raw pointer to this object (see Init), so it must stay at one address while
// the session lives; TlsSession holds it by unique_ptr.
struct TlsSession::State {
  gnutls_session_t session = nullptr;
  gnutls_psk_server_credentials_t server_credentials = nullptr;
  gnutls_psk_client_credentials_t client_credentials = nullptr;
  std::string key;

  // The session refers to the credentials without owning them, so it goes first. The null checks
  // cover an Init that stopped half-way.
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
    // GnuTLS frees this buffer itself, so it must come from gnutls_malloc and be a copy, not a
    // pointer into self->key.
    key->data = static_cast<unsigned char*>(gnutls_malloc(self->key.size()));
    if (key->data == nullptr)
      return -1;
    memcpy(key->data, self->key.data(), self->key.size());
    key->size = static_cast<unsigned int>(self->key.size());
    return 0;
  }

  bool Init(int fd, bool server, const std::string& secret) {
    key = secret;
    if (gnutls_init(&session, server ? GNUTLS_SERVER : GNUTLS_CLIENT) != GNUTLS_E_SUCCESS) {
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
    } else {
      if (gnutls_psk_allocate_client_credentials(&client_credentials) != GNUTLS_E_SUCCESS)
        return false;
      // The raw format takes the secret's bytes as they stand: a base64 text is used as text, not
      // decoded.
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
};

std::unique_ptr<TlsSession> TlsSession::Create(Socket socket, bool server, const std::string& key) {
  auto state = std::make_unique<State>();
  if (!state->Init(socket, server, key))
    return nullptr;
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(state)));
}

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it.
TlsSession::~TlsSession() = default;

bool TlsSession::Handshake(int timeout_ms, std::string* error) {
  gnutls_handshake_set_timeout(state_->session, static_cast<unsigned int>(timeout_ms));
  // gnutls_handshake can return early with a non-fatal result and is then called again; this
  // deadline bounds those repeats.
  const int64_t deadline = NowMs() + timeout_ms;
  int r;
  do {
    r = gnutls_handshake(state_->session);
  } while (r < 0 && gnutls_error_is_fatal(r) == 0 && NowMs() < deadline);
  if (r == GNUTLS_E_SUCCESS)
    return true;
  if (r == GNUTLS_E_TIMEDOUT || r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
    *error = "no TLS handshake within " + DescribeMs(timeout_ms);
  } else {
    *error = std::string("TLS handshake failed: ") + gnutls_strerror(r);
  }
  return false;
}

ReadResult TlsSession::Read(uint8_t* data,
                            size_t length,
                            size_t* got,
                            int timeout_ms,
                            std::string* error) {
  // The record layer waits on the socket itself; a record that arrives only in part within
  // the time-out counts as a time-out too.
  gnutls_record_set_timeout(state_->session,
                            timeout_ms < 0 ? 0u : static_cast<unsigned>(timeout_ms));
  for (;;) {
    const ssize_t r = gnutls_record_recv(state_->session, data, length);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return ReadResult::kOk;
    }
    // A peer that drops the connection without a TLS closing alert is reported like an orderly
    // end.
    if (r == 0 || r == GNUTLS_E_PREMATURE_TERMINATION)
      return ReadResult::kClosed;
    if (r == GNUTLS_E_TIMEDOUT)
      return ReadResult::kTimeout;
    if (r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_AGAIN)
      continue;
    if (error != nullptr)
      *error = gnutls_strerror(static_cast<int>(r));
    return ReadResult::kError;
  }
}

long TlsSession::Write(const uint8_t* data, size_t length) {
  for (;;) {
    // An interrupted send is repeated with the same data and length, as GnuTLS requires; other
    // results go to the caller, errors as negative numbers.
    const ssize_t n = gnutls_record_send(state_->session, data, length);
    if (n != GNUTLS_E_INTERRUPTED)
      return n;
  }
}

}  // namespace kelo_host
