// The TLS link's failures as a peer sees them on the raw socket: every handshake that fails
// ends with an alert that says why, and the key exchange offered is ECDHE only.
#include <gnutls/gnutls.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "transport/link.h"

namespace kelo_host {
namespace {

using testing::LoopbackPair;
using testing::PrivateFile;
using testing::ReadUntilEnd;
using testing::SendAll;

// HandshakeOffering passes these bytes to GnuTLS with strlen as their length, so the text must
// hold no NUL of its own.
constexpr char kKey[] = "a shared secret of both";
// Alert records in the clear: content type 21, version 3.3, length 2, level, description.
const std::vector<uint8_t> kUserCanceledThenCloseNotify = {
    0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x5A, 0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00};
const std::vector<uint8_t> kUnexpectedMessage = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x0A};

// The file lives until Load has read it. A failed load marks the test failed but still returns the
// secret, since ASSERT_TRUE cannot be used in a function that returns a value.
Secret LoadSecret(const std::string& text) {
  PrivateFile file(text);
  Secret secret;
  std::string error;
  EXPECT_TRUE(secret.Load(file.path(), &error)) << error;
  return secret;
}

TEST(HostTlsAlerts, AHandshakeThatFailsTellsThePeerWhy) {
  const Secret secret = LoadSecret(kKey);
  struct Case {
    const char* name;
    bool server;                 // which side the link under test plays
    // An empty list sends nothing. In the last case the five-byte record header announces 0x0100 =
    // 256 bytes and just one follows, so the record stays incomplete until the time limit.
    std::vector<uint8_t> sent;   // what the raw peer sends, then it falls silent
    std::vector<uint8_t> alert;  // what it reads back before the end
    const char* error;
  } cases[] = {
      {"a plain viewer's hello to a sender",
       true,
       {14, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 'K', 'E', 'L', 'O', 1},
       kUnexpectedMessage,
       "TLS handshake failed: An unexpected TLS packet was received."},
      {"a plain sender's keep-alive to a viewer",
       false,
       {9, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0},
       kUnexpectedMessage,
       "TLS handshake failed: An unexpected TLS packet was received."},
      {"silence", true, {}, kUserCanceledThenCloseNotify, "no TLS handshake within 300 ms"},
      {"the start of a ClientHello, then silence",
       true,
       {0x16, 0x03, 0x01, 0x01, 0x00, 0x01},
       kUserCanceledThenCloseNotify,
       "no TLS handshake within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    // The bytes wait in the socket's buffer before the link exists, so one thread can play both
    // sides.
    ASSERT_TRUE(SendAll(pair.a.get(), c.sent));
    std::string error;
    {
      auto link = Link::Create(pair.b.Release(), c.server, &secret);
      // The limit of 300 ms also stands in the expected error texts; change them together.
      EXPECT_FALSE(link->Handshake(300, &error));
    }  // closes the socket
    EXPECT_EQ(error, c.error);
    bool ended = false;
    const std::vector<uint8_t> back = ReadUntilEnd(pair.a.get(), 2000, &ended);
    EXPECT_TRUE(ended);
    if (c.server) {
      EXPECT_EQ(back, c.alert);
    } else {
      // A client's first bytes are its ClientHello: the alert follows it.
      ASSERT_GE(back.size(), c.alert.size());
      // The size check above keeps this iterator from landing before begin(). With the 7-byte
      // kUnexpectedMessage, the last 7 bytes read are compared, whatever the length of the
      // ClientHello.
      EXPECT_EQ(std::vector<uint8_t>(back.end() - c.alert.size(), back.end()), c.alert);
    }
  }
}

TEST(HostTlsAlerts, AWrongSecretAndAForgedRecordAreNamedToThePeer) {
  const Secret ours = LoadSecret(kKey), theirs = LoadSecret("another secret entirely");
  {
    LoopbackPair pair;
    auto client = Link::Create(pair.a.Release(), false, &ours);
    auto server = Link::Create(pair.b.Release(), true, &theirs);
    std::string server_error, client_error;
    // Each side needs the other's messages to go on, so the server shakes hands on its own thread.
    // The join must come before its error text is read or the links go away.
    std::thread side([&] { server->Handshake(3000, &server_error); });
    EXPECT_FALSE(client->Handshake(3000, &client_error));
    side.join();
    // The server found the binder of the client's key wrong and said so.
    EXPECT_EQ(client_error,
              "TLS handshake failed: A TLS fatal alert has been received. (Illegal parameter)");
  }
  LoopbackPair pair;
  // The number is taken before Release hands the socket to the link. It is borrowed: the link
  // still owns the socket.
  const Socket client_fd = pair.a.get();
  auto client = Link::Create(pair.a.Release(), false, &ours);
  auto server = Link::Create(pair.b.Release(), true, &ours);
  std::string error;
  std::thread side([&] { EXPECT_TRUE(server->Handshake(3000, &error)) << error; });
  ASSERT_TRUE(client->Handshake(3000, &error)) << error;
  side.join();
  // An application-data record that no key made, written past the client's session.
  std::vector<uint8_t> forged = {0x17, 0x03, 0x03, 0x00, 0x20};
  // The header's length 0x20 is 32, so these 32 bytes complete the record and the server gets as
  // far as decrypting it instead of waiting for more.
  forged.insert(forged.end(), 32, 0x5A);
  ASSERT_TRUE(SendAll(client_fd, forged));
  uint8_t buffer[64];
  size_t got = 0;
  std::string server_error;
  // The server has to read first: this call meets the forged record and sends the alert that the
  // client's read below receives.
  EXPECT_EQ(server->ReadSome(buffer, sizeof(buffer), &got, 2000, &server_error),
            ReadResult::kError);
  EXPECT_EQ(server_error, "Decryption has failed.");
  std::string client_error;
  EXPECT_EQ(client->ReadSome(buffer, sizeof(buffer), &got, 2000, &client_error),
            ReadResult::kError);
  EXPECT_EQ(client_error, "A TLS fatal alert has been received. (Bad record MAC)");
}

// A client of the test's own, offering a single group for the key exchange.
bool HandshakeOffering(const char* group, const Secret& secret, std::string* error) {
  // The secret passed in must hold the bytes of kKey, because the client below always uses that
  // key. Only the client's result counts; the server's is dropped.
  LoopbackPair pair;
  auto server = Link::Create(pair.b.Release(), true, &secret);
  std::string server_error;
  std::thread side([&] { server->Handshake(3000, &server_error); });
  gnutls_session_t session = nullptr;
  gnutls_psk_client_credentials_t credentials = nullptr;
  gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
  // Both ECDHE-PSK and DHE-PSK are offered, so the group alone decides. "X448" ends the string
  // with "-GROUP-ALL:+GROUP-X448", which leaves no other group to fall back on.
  const std::string priorities =
      std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+ECDHE-PSK:+DHE-PSK:-GROUP-ALL:+GROUP-") +
      group;
  EXPECT_EQ(gnutls_priority_set_direct(session, priorities.c_str(), nullptr), GNUTLS_E_SUCCESS);
  gnutls_psk_allocate_client_credentials(&credentials);
  gnutls_datum_t key = {reinterpret_cast<unsigned char*>(const_cast<char*>(kKey)),
                        static_cast<unsigned>(strlen(kKey))};
  gnutls_psk_set_client_credentials(credentials, "kelo", &key, GNUTLS_PSK_KEY_RAW);
  gnutls_credentials_set(session, GNUTLS_CRD_PSK, credentials);
  gnutls_transport_set_int(session, static_cast<int>(pair.a.get()));
  gnutls_handshake_set_timeout(session, 3000);
  // After a fatal alert the caller gets the alert's name, otherwise the text of the result code,
  // on success too.
  const int r = gnutls_handshake(session);
  *error = r == GNUTLS_E_FATAL_ALERT_RECEIVED ? gnutls_alert_get_name(gnutls_alert_get(session))
                                              : gnutls_strerror(r);
  // Closing before the join lets a server that still waits for the client see the end of the
  // stream rather than run out its 3000 ms.
  pair.a.Close();
  side.join();
  // The session refers to the credentials without copying them, so it goes first.
  gnutls_deinit(session);
  gnutls_psk_free_client_credentials(credentials);
  return r == GNUTLS_E_SUCCESS;
}

TEST(HostTlsAlerts, TheKeyExchangeIsEcdheOnly) {
  const Secret secret = LoadSecret(kKey);
  struct Case {
    const char* group;
    bool taken;
  } cases[] = {{"X25519", true},     {"SECP256R1", true},  {"SECP384R1", true},
               {"SECP521R1", true},  {"X448", true},       {"FFDHE2048", false},
               {"FFDHE3072", false}, {"FFDHE4096", false}, {"FFDHE8192", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    std::string error;
    EXPECT_EQ(HandshakeOffering(c.group, secret, &error), c.taken) << error;
    if (!c.taken) {
      // HandshakeOffering gives an alert's name only when a fatal alert arrived, so a server that
      // just closed the connection would fail here.
      EXPECT_EQ(error, "Handshake failed") << "the refusal comes as an alert";
    }
  }
}

}  // namespace
}  // namespace kelo_host
