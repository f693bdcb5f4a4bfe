#include "tls/custom_settings.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/unicode_trim.h"
#include "support/test_certs.h"
#include "tls/settings.h"

namespace quorvelin {
namespace {

auto fields(const TlsSettings& s) {
  return std::tie(s.MinVersion, s.MaxVersion, s.CipherSuites, s.CurvePreferences, s.NextProtos,
                  s.SessionTicketsDisabled, s.DynamicRecordSizingDisabled);
}

class WithCipherSuiteNames : public testing::Test {
 protected:
  static void SetUpTestSuite() { fillCipherSuiteNames(); }
};

class CustomTlsParse : public WithCipherSuiteNames {};

TEST_F(CustomTlsParse, AcceptedSettings) {
  struct Case {
    std::string text;
    TlsSettings expected;
  };
  const Case cases[] = {
      {"maxVersion: TLS1.2; minVersion:tls1.2", {.MinVersion = 771, .MaxVersion = 771}},
      {" MINVERSION : ssl3.0 ;maxversion:Tls1.3", {.MinVersion = 768, .MaxVersion = 772}},
      {"minVersion: tls1.0; maxVersion: tls1.1", {.MinVersion = 769, .MaxVersion = 770}},
      // No ordering between the bounds is enforced here.
      {"minVersion: tls1.3; maxVersion: tls1.0", {.MinVersion = 772, .MaxVersion = 769}},
      {"cipherSuites: ECDHE_RSA-AES_128_GCM_SHA256 , ecdhe_rsa-chacha20_poly1305_sha256",
       {.CipherSuites = {49199, 52392}}},
      {"ciphersuites: rsa-rc4_128_sha,rsa-rc4_128_sha", {.CipherSuites = {5, 5}}},
      {"cipherSuites: rsa-aes_128_cbc_sha; cipherSuites: rsa-aes_256_cbc_sha",
       {.CipherSuites = {53}}},
      {"curvePreferences: X25519, P256", {.CurvePreferences = {29, 23}}},
      {"curvepreferences:p384,p521,P384", {.CurvePreferences = {24, 25, 24}}},
      {"nextProtos: h2, imap", {.NextProtos = {"h2", "imap"}}},
      {"nextProtos: a:b", {.NextProtos = {"a:b"}}},
      {"NextProtos: H2,, x ,", {.NextProtos = {"H2", "", "x", ""}}},
      {"nextProtos:", {.NextProtos = {""}}},
      {"nextProtos: old; nextProtos: new", {.NextProtos = {"new"}}},
      {"sessionTicketsDisabled: true", {.SessionTicketsDisabled = true}},
      {"sessionTicketsDisabled: true; SESSIONTICKETSDISABLED:false", {}},
      {"dynamicRecordSizingDisabled:true ", {.DynamicRecordSizingDisabled = true}},
      {"dynamicrecordsizingdisabled: true;dynamicRecordSizingDisabled: false", {}},
      // Unicode white space around keys, values and list elements.
      {"\u3000maxVersion\u00a0:\u2003tls1.3\u0085", {.MaxVersion = 772}},
      {"cipherSuites:\u2028rsa-aes_128_gcm_sha256\u00a0,\u202frsa-aes_256_gcm_sha384",
       {.CipherSuites = {156, 157}}},
      {"nextProtos:\u1680h2\u205f,\thttp/1.1\u2029", {.NextProtos = {"h2", "http/1.1"}}},
  };
  for (const Case& c : cases) {
    TlsSettings settings;
    const Error err = applyCustom(c.text, settings);
    EXPECT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(fields(settings), fields(c.expected)) << c.text;
  }
}

TEST_F(CustomTlsParse, TextsWithoutSettingsChangeNothing) {
  const std::string texts[] = {"", ";", ";;;", " ; foo ; ;bar", "\t\n", "\u3000;\u00a0"};
  for (const std::string& text : texts) {
    TlsSettings settings{.MaxVersion = 771, .CipherSuites = {47}, .NextProtos = {"h2"}};
    EXPECT_FALSE(applyCustom(text, settings)) << text;
    EXPECT_EQ(fields(settings),
              fields({.MaxVersion = 771, .CipherSuites = {47}, .NextProtos = {"h2"}}))
        << text;
  }
}

TEST_F(CustomTlsParse, RefusedSettings) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"MaxVersion : tls1.4", "Invalid custom setting: \"maxVersion: tls1.4\""},
      {"minVersion: TLS 1.2", "Invalid custom setting: \"minVersion: TLS 1.2\""},
      {"minVersion: TLSv1.2", "Invalid custom setting: \"minVersion: TLSv1.2\""},
      {"maxVersion:", "Invalid custom setting: \"maxVersion: \""},
      {"cipherSuites: TLS_AES_128_GCM_SHA256",
       "Invalid custom setting: \"cipherSuites: tls_aes_128_gcm_sha256\""},
      {"cipherSuites: rsa-aes_128_cbc_sha,  ECDHE-RSA-AES128-GCM-SHA256 , bogus",
       "Invalid custom setting: \"cipherSuites: ecdhe-rsa-aes128-gcm-sha256\""},
      {"cipherSuites: RSA_AES_128_CBC_SHA",
       "Invalid custom setting: \"cipherSuites: rsa_aes_128_cbc_sha\""},
      {"cipherSuites:", "Invalid custom setting: \"cipherSuites: \""},
      {"cipherSuites: rsa-aes_128_cbc_sha,", "Invalid custom setting: \"cipherSuites: \""},
      {"curvePreferences: X25519, P-256", "Invalid custom setting: \"CurvePreferences: P-256\""},
      {"curvePreferences: secp256r1", "Invalid custom setting: \"CurvePreferences: secp256r1\""},
      {"curvePreferences:", "Invalid custom setting: \"CurvePreferences: \""},
      {"curvePreferences: x25519,,p256", "Invalid custom setting: \"CurvePreferences: \""},
      {"sessionTicketsDisabled: TRUE", "Invalid custom setting: \"SessionTicketsDisabled: TRUE\""},
      {"sessionticketsdisabled: 1", "Invalid custom setting: \"SessionTicketsDisabled: 1\""},
      {"SessionTicketsDisabled:", "Invalid custom setting: \"SessionTicketsDisabled: \""},
      {"dynamicRecordSizingDisabled: True",
       "Invalid custom setting: \"DynamicRecordSizingDisabled: True\""},
      {"dynamicRecordSizingDisabled: no",
       "Invalid custom setting: \"DynamicRecordSizingDisabled: no\""},
      {"foo: bar", "Unknown custom setting: \"foo\""},
      {"  Foo\t: bar", "Unknown custom setting: \"foo\""},
      {"max version: tls1.2", "Unknown custom setting: \"max version\""},
      {": tls1.2", "Unknown custom setting: \"\""},
      // The first refused item decides, whatever follows.
      {"foo:1; bar:2", "Unknown custom setting: \"foo\""},
      {"maxVersion: x; foo: 1", "Invalid custom setting: \"maxVersion: x\""},
  };
  for (const Case& c : cases) {
    TlsSettings settings;
    EXPECT_EQ(applyCustom(c.text, settings).text(), c.error) << c.text;
  }
}

// Post-quantum key exchange is named where the library has it, and refused at start where not.
TEST_F(CustomTlsParse, HybridGroupIsNamedWhereTheLibraryHasIt) {
  TlsSettings settings;
  const Error err = applyCustom("curvePreferences: X25519MLKEM768, x25519", settings);
  if (libraryHasGroup(kX25519MLKEM768)) {
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(settings.CurvePreferences, (std::vector<uint16_t>{4588, 29}));
  } else {
    EXPECT_EQ(err.text(), std::string("Invalid custom setting: \"CurvePreferences: "
                                      "X25519MLKEM768\": ") +
                              OpenSSL_version(OPENSSL_VERSION) +
                              " has no such key exchange, OpenSSL 3.5 and later have it");
  }
}

TEST_F(CustomTlsParse, StopsAtFirstErrorKeepingEarlierItems) {
  TlsSettings settings;
  const Error err = applyCustom("maxVersion: tls1.2; foo: 1; minVersion: tls1.0", settings);
  EXPECT_EQ(err.text(), "Unknown custom setting: \"foo\"");
  EXPECT_EQ(fields(settings), fields({.MaxVersion = 771}));
}

TEST_F(CustomTlsParse, RefusedListLeavesEarlierListInPlace) {
  TlsSettings settings{.CipherSuites = {47}, .CurvePreferences = {29}};
  EXPECT_TRUE(applyCustom("cipherSuites: rsa-aes_256_cbc_sha, bogus", settings));
  EXPECT_TRUE(applyCustom("curvePreferences: p384, bogus", settings));
  EXPECT_EQ(fields(settings), fields({.CipherSuites = {47}, .CurvePreferences = {29}}));
}

TEST_F(CustomTlsParse, EveryTableNameGivesItsIdentifier) {
  const std::pair<std::string, uint16_t> rows[] = {
      {"rsa-rc4_128_sha", 0x0005},
      {"rsa-3des_ede_cbc_sha", 0x000A},
      {"rsa-aes_128_cbc_sha", 0x002F},
      {"rsa-aes_256_cbc_sha", 0x0035},
      {"rsa-aes_128_cbc_sha256", 0x003C},
      {"rsa-aes_128_gcm_sha256", 0x009C},
      {"rsa-aes_256_gcm_sha384", 0x009D},
      {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
      {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
      {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
      {"ecdhe_rsa-rc4_128_sha", 0xC011},
      {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
      {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
      {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
      {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
      {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
      {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
      {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
      {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
      {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
      {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
      {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
  };
  for (const auto& [name, id] : rows) {
    TlsSettings settings;
    EXPECT_FALSE(applyCustom("cipherSuites: " + name, settings)) << name;
    EXPECT_EQ(settings.CipherSuites, std::vector<uint16_t>{id}) << name;
  }
}

TEST(CustomTlsWhiteSpace, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(trimUnicodeSpace(" \t\u00a0\u2000\u200a\u3000x y\u0085\u2028\u2029\u202f\u205f\n"),
            "x y");
  // A zero-width space is not white space; a stray lead byte is text.
  EXPECT_EQ(trimUnicodeSpace("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(trimUnicodeSpace(" \xE2x\xC2 "), "\xE2x\xC2");
}

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

CtxPtr newContext(const SSL_METHOD* method) { return CtxPtr(SSL_CTX_new(method), SSL_CTX_free); }

// The IANA identifiers a connection made from the context would offer.
struct OfferedSuites {
  std::vector<uint16_t> tls13;
  std::vector<uint16_t> older;
};

OfferedSuites offeredSuites(SSL_CTX* ctx) {
  SslPtr ssl(SSL_new(ctx), SSL_free);
  OfferedSuites offered;
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    const uint16_t id = SSL_CIPHER_get_protocol_id(cipher);
    (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any ? offered.tls13 : offered.older).push_back(id);
  }
  return offered;
}

TEST(CustomTlsContext, VersionBoundsAndTheirDefaults) {
  struct Case {
    uint16_t min, max;
    long lowest, highest;  // 0: the library's own
  };
  const Case cases[] = {
      {TLS1_1_VERSION, TLS1_2_VERSION, TLS1_1_VERSION, TLS1_2_VERSION},
      {0, 0, TLS1_2_VERSION, 0},
      {0, TLS1_3_VERSION, TLS1_2_VERSION, TLS1_3_VERSION},
      {0, TLS1_2_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
      // A highest version below the default lowest one keeps the versions it asks for.
      {0, TLS1_1_VERSION, 0, TLS1_1_VERSION},
      {TLS1_VERSION, 0, TLS1_VERSION, 0},
      {TLS1_3_VERSION, TLS1_2_VERSION, TLS1_3_VERSION, TLS1_2_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << "-" << c.max);
    for (const SSL_METHOD* method : {TLS_client_method(), TLS_server_method()}) {
      CtxPtr ctx = newContext(method);
      ASSERT_FALSE(applyToContext({.MinVersion = c.min, .MaxVersion = c.max}, ctx.get()));
      EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), c.lowest);
      EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), c.highest);
    }
  }
}

// The TLS 1.3 suites by the whole handshake's cost: AES-128-GCM (SHA-256 key schedule) first
// where the processor has AES instructions, as the kernel reports them, else ChaCha20-Poly1305.
std::vector<uint16_t> defaultTls13Order() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  bool aes = false;
  while (std::getline(cpuinfo, line)) {
    if (line.starts_with("flags") || line.starts_with("Features")) {
      aes = (line + " ").find(" aes ") != std::string::npos;
      break;
    }
  }
  if (aes) return {0x1301, 0x1303, 0x1302};
  return {0x1303, 0x1301, 0x1302};
}

TEST(CustomTlsContext, DefaultOlderSuitesAreForwardSecretAeadFirst) {
  const std::vector<uint16_t> expected = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9,
                                          0xCCA8, 0xC009, 0xC013, 0xC00A, 0xC014};
  for (const SSL_METHOD* method : {TLS_client_method(), TLS_server_method()}) {
    CtxPtr ctx = newContext(method);
    ASSERT_FALSE(applyToContext({}, ctx.get()));
    EXPECT_EQ(offeredSuites(ctx.get()).older, expected);
    EXPECT_EQ(offeredSuites(ctx.get()).tls13, defaultTls13Order());
  }
}

TEST(CustomTlsContext, OnlyServersPickBySuiteOrderOfTheirOwn) {
  for (const bool server : {false, true}) {
    CtxPtr ctx = newContext(server ? TLS_server_method() : TLS_client_method());
    for (const TlsSettings& settings : {TlsSettings{}, TlsSettings{.CipherSuites = {0xC013}}}) {
      ASSERT_FALSE(applyToContext(settings, ctx.get()));
      EXPECT_EQ((SSL_CTX_get_options(ctx.get()) & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0, server);
    }
  }
}

TEST(CustomTlsContext, SslThreeIsAcceptedAsBound) {
  CtxPtr ctx = newContext(TLS_client_method());
  EXPECT_FALSE(applyToContext({.MaxVersion = SSL3_VERSION}, ctx.get()));
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), SSL3_VERSION);
}

TEST(CustomTlsContext, OffersExactlyTheChosenOlderSuites) {
  CtxPtr ctx = newContext(TLS_client_method());
  ASSERT_FALSE(applyToContext({.CipherSuites = {0xC02F, 0x002F, 0xCCA8, 0x002F}}, ctx.get()));
  const OfferedSuites offered = offeredSuites(ctx.get());
  EXPECT_EQ(offered.older, (std::vector<uint16_t>{0xC02F, 0x002F, 0xCCA8}));
  EXPECT_EQ(offered.tls13, defaultTls13Order());
}

TEST(CustomTlsContext, SuitesTheLibraryLacksLeaveOlderVersionsWithout) {
  CtxPtr ctx = newContext(TLS_server_method());
  // RC4 is not built into the library.
  const Error err = applyToContext({.CipherSuites = {0x0005, 0xC011}}, ctx.get());
  EXPECT_FALSE(err) << err.text();
  const OfferedSuites offered = offeredSuites(ctx.get());
  EXPECT_TRUE(offered.older.empty());
  EXPECT_EQ(offered.tls13, defaultTls13Order());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CustomTlsContext, TlsThirteenSuitesGoToTheirOwnList) {
  CtxPtr ctx = newContext(TLS_client_method());
  ASSERT_FALSE(applyToContext({.CipherSuites = {0x1303, 0xC02B}}, ctx.get()));
  const OfferedSuites offered = offeredSuites(ctx.get());
  EXPECT_EQ(offered.tls13, std::vector<uint16_t>{0x1303});
  EXPECT_EQ(offered.older, std::vector<uint16_t>{0xC02B});
}

TEST(CustomTlsContext, RefusesEmptyProtocolNameOnlyForClient) {
  const TlsSettings settings{.NextProtos = {"h2", ""}};
  EXPECT_TRUE(applyToContext(settings, newContext(TLS_client_method()).get()));
  EXPECT_FALSE(applyToContext(settings, newContext(TLS_server_method()).get()));
}

TEST(CustomTlsContext, DisablesTickets) {
  CtxPtr ctx = newContext(TLS_server_method());
  ASSERT_FALSE(applyToContext({.SessionTicketsDisabled = true}, ctx.get()));
  EXPECT_EQ(SSL_CTX_get_num_tickets(ctx.get()), 0u);
  EXPECT_NE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TICKET, 0u);
}

// Handshakes over an in-memory pair between a server with a self-signed P-256 certificate
// and a client that does not verify it.
class CustomTlsHandshake : public WithCipherSuiteNames {
 protected:
  void SetUp() override {
    identity_ = makeIdentity("EC", {"localhost"});
    ASSERT_FALSE(HasFailure()) << "no server certificate";
    ASSERT_NO_FATAL_FAILURE(newContexts());
  }

  void newContexts() {
    client_ = newContext(TLS_client_method());
    server_ = newContext(TLS_server_method());
    ASSERT_TRUE(client_ && server_);
    ASSERT_EQ(SSL_CTX_use_certificate(server_.get(), identity_.cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_.get(), identity_.key.get()), 1);
    SSL_CTX_set_alpn_select_cb(server_.get(), recordOffer, &offeredProtocols_);
  }

  static void configure(SSL_CTX* ctx, std::string_view custom) {
    TlsSettings settings;
    ASSERT_FALSE(applyCustom(custom, settings));
    const Error err = applyToContext(settings, ctx);
    ASSERT_FALSE(err) << err.text();
  }

  // Runs both ends until both have finished the handshake, then lets the client read what the
  // server sent after it (TLS 1.3 tickets).
  void connect() {
    clientSsl_.reset(SSL_new(client_.get()));
    serverSsl_.reset(SSL_new(server_.get()));
    ASSERT_TRUE(clientSsl_ && serverSsl_);
    BIO* clientBio = nullptr;
    BIO* serverBio = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&clientBio, 0, &serverBio, 0), 1);
    SSL_set_bio(clientSsl_.get(), clientBio, clientBio);
    SSL_set_bio(serverSsl_.get(), serverBio, serverBio);
    SSL_set_connect_state(clientSsl_.get());
    SSL_set_accept_state(serverSsl_.get());
    bool clientDone = false;
    bool serverDone = false;
    for (int round = 0; round < 10 && !(clientDone && serverDone); ++round) {
      ASSERT_NO_FATAL_FAILURE(step(clientSsl_.get(), clientDone));
      ASSERT_NO_FATAL_FAILURE(step(serverSsl_.get(), serverDone));
    }
    ASSERT_TRUE(clientDone && serverDone);
    char byte = 0;
    const int read = SSL_read(clientSsl_.get(), &byte, 1);
    ASSERT_EQ(SSL_get_error(clientSsl_.get(), read), SSL_ERROR_WANT_READ);
  }

  CtxPtr client_{nullptr, SSL_CTX_free};
  CtxPtr server_{nullptr, SSL_CTX_free};
  SslPtr clientSsl_{nullptr, SSL_free};
  SslPtr serverSsl_{nullptr, SSL_free};
  std::string offeredProtocols_;

 private:
  static void step(SSL* ssl, bool& done) {
    if (done) return;
    const int result = SSL_do_handshake(ssl);
    if (result == 1) {
      done = true;
      return;
    }
    ASSERT_EQ(SSL_get_error(ssl, result), SSL_ERROR_WANT_READ);
  }

  static int recordOffer(SSL*, const unsigned char**, unsigned char*, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    static_cast<std::string*>(arg)->assign(reinterpret_cast<const char*>(in), inlen);
    return SSL_TLSEXT_ERR_NOACK;
  }

  Identity identity_;
};

TEST_F(CustomTlsHandshake, ClientGetsChosenVersionSuiteAndCurve) {
  ASSERT_NO_FATAL_FAILURE(
      configure(client_.get(),
                "maxVersion: tls1.2; cipherSuites: ecdhe_ecdsa-aes_256_gcm_sha384; "
                "curvePreferences: P384, P256"));
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(SSL_version(clientSsl_.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(clientSsl_.get())), 0xC02C);
  EXPECT_EQ(SSL_get_negotiated_group(clientSsl_.get()), NID_secp384r1);
}

TEST_F(CustomTlsHandshake, ClientOffersCurvesInOrderWithoutRepeats) {
  ASSERT_FALSE(applyToContext({.CurvePreferences = {25, 29, 23, 29, 24}}, client_.get()));
  // A server of OpenSSL 3.5 picks by its own order, one of 3.0 takes the client's first share:
  // with the same order on both, both pick the client's first.
  ASSERT_FALSE(applyToContext({.CurvePreferences = {25, 29, 23, 24}}, server_.get()));
  ASSERT_NO_FATAL_FAILURE(connect());
  int groups[8] = {};
  ASSERT_EQ(SSL_get1_groups(serverSsl_.get(), groups), 4);
  EXPECT_EQ(std::vector<int>(groups, groups + 4),
            (std::vector<int>{NID_secp521r1, NID_X25519, NID_X9_62_prime256v1, NID_secp384r1}));
  EXPECT_EQ(SSL_get_negotiated_group(clientSsl_.get()), NID_secp521r1);
}

TEST_F(CustomTlsHandshake, HybridGroupNamedFirstIsTheOneAgreed) {
  if (!libraryHasGroup(kX25519MLKEM768)) GTEST_SKIP() << "the library has no X25519MLKEM768";
  ASSERT_NO_FATAL_FAILURE(configure(client_.get(), "curvePreferences: X25519MLKEM768, X25519"));
  ASSERT_NO_FATAL_FAILURE(configure(server_.get(), "curvePreferences: X25519MLKEM768, X25519"));
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_STREQ(negotiatedGroup(clientSsl_.get()), "X25519MLKEM768");
}

TEST_F(CustomTlsHandshake, ClientOffersItsProtocols) {
  ASSERT_NO_FATAL_FAILURE(configure(client_.get(), "nextProtos: h2, imap"));
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(offeredProtocols_, std::string("\x02h2\x04imap"));
}

// The client's new-session callback runs once for each ticket it is given.
int countTicket(SSL* ssl, SSL_SESSION*) {
  ++*static_cast<int*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  return 0;
}

TEST_F(CustomTlsHandshake, ServerIssuesOneTicketOrNoneWhenOff) {
  for (const std::string version : {"tls1.2", "tls1.3"}) {
    SCOPED_TRACE(version);
    for (const bool disabled : {false, true}) {
      ASSERT_NO_FATAL_FAILURE(newContexts());
      int tickets = 0;
      SSL_CTX_set_app_data(client_.get(), &tickets);
      SSL_CTX_set_session_cache_mode(client_.get(),
                                     SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(client_.get(), countTicket);
      ASSERT_NO_FATAL_FAILURE(configure(client_.get(), "maxVersion: " + version));
      ASSERT_NO_FATAL_FAILURE(
          configure(server_.get(), disabled ? "sessionTicketsDisabled: true" : ""));
      ASSERT_NO_FATAL_FAILURE(connect());
      EXPECT_EQ(SSL_SESSION_has_ticket(SSL_get_session(clientSsl_.get())), disabled ? 0 : 1)
          << "disabled: " << disabled;
      // TLS 1.2 without tickets still hands the client a session (resumed by id).
      const int expected = disabled ? (version == "tls1.2" ? 1 : 0) : 1;
      EXPECT_EQ(tickets, expected) << "disabled: " << disabled;
    }
  }
}

}  // namespace
}  // namespace quorvelin
