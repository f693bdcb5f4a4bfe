#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/options.h"
#include "config/keypair.h"
#include "support/captured_stderr.h"
#include "support/test_certs.h"
#include "tls/client_settings.h"
#include "tls/custom_settings.h"
#include "tls/peer_check.h"
#include "tls/server_context.h"
#include "tls/server_sessions.h"
#include "tls/settings.h"
#include "tls/worker_libraries.h"
#include "tunnel/plan.h"

namespace quorvelin {
namespace {

using TestSsl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// ---- certificates made at test time ----

struct Pki {
  Identity ca = makeIdentity("EC", {"Test CA One", "", true});
  Identity ca2 = makeIdentity("EC", {"Test CA Two", "", true});
  Identity intermediate = makeIdentity("EC", {"Test Intermediate", "", true}, &ca);
  Identity serverRsa = makeIdentity(
      "RSA", {"backend rsa", "DNS:backend.test,DNS:*.wild.test,IP:127.0.0.1,IP:::1"}, &ca);
  Identity serverEc = makeIdentity("EC", {"backend ec", "DNS:backend.test"}, &ca);
  Identity serverOfCa2 = makeIdentity("EC", {"backend ca2", "DNS:backend.test"}, &ca2);
  Identity serverOfIntermediate =
      makeIdentity("EC", {"backend intermediate", "DNS:backend.test"}, &intermediate);
  Identity selfSigned = makeIdentity("EC", {"backend self", "DNS:backend.test"});
  Identity siteA = makeIdentity("EC", {"site a", "DNS:a.test"}, &ca);
  Identity siteB = makeIdentity("EC", {"site b", "DNS:b.test"}, &ca);
  Identity siteWild = makeIdentity("EC", {"site wild", "DNS:*.w.test"}, &ca);
  Identity clientEc = makeIdentity("EC", {"client ec", ""}, &ca);
  Identity clientRsa = makeIdentity("RSA", {"client rsa", ""}, &ca);
  Identity clientOfCa2 = makeIdentity("EC", {"client ca2", ""}, &ca2);
  Identity clientSelf = makeIdentity("EC", {"client self", ""});
  Identity throwaway = makeIdentity("EC", {"throwaway", ""});
};

const Pki& pki() {
  static const Pki* instance = new Pki();
  return *instance;
}

// ---- configuration ----

template <typename T>
List<T> listOf(std::initializer_list<T> items) {
  List<T> list;
  for (const T& item : items) list.push_back(item);
  return list;
}

CertKeyPair pairEntry(const Identity& id, std::string file = "pair.pem",
                      const std::vector<const Identity*>& chain = {}) {
  CertKeyPair entry;
  entry.CertFile = std::move(file);
  entry.CertPem = id.certPem;
  for (const Identity* extra : chain) entry.CertPem += extra->certPem;
  entry.KeyPem = id.keyPem;
  return entry;
}

CertItem caItem(std::string pem, std::string file = "ca.pem") {
  return CertItem{std::move(file), std::move(pem)};
}

constexpr char kLabel[] = "<127.0.0.1:8443 -> backend.test:443>";

Tunnel baseTunnel() {
  Tunnel tunnel;
  tunnel.Listen.Addr = "127.0.0.1";
  tunnel.Listen.Port = 8443;
  tunnel.Connect.Addr = "backend.test";
  tunnel.Connect.Port = 443;
  tunnel.Connect.ConnectTLS = true;
  return tunnel;
}

// A connect side that trusts the given CA texts.
Tunnel trustingTunnel(std::initializer_list<CertItem> cas) {
  Tunnel tunnel = baseTunnel();
  tunnel.Connect.CACerts = listOf<std::string>({"ca.pem"});
  tunnel.Connect.CADatas = listOf(cas);
  return tunnel;
}

// A side's custom text as a tunnel's start parses it, once for every copy of its context.
TlsSettings customOf(std::string_view text) {
  TlsSettings settings;
  const Error err = applyCustom(text, settings);
  EXPECT_FALSE(err) << err.text();
  return settings;
}

SslContextPtr serverContext(const Tunnel& tunnel) {
  SslContextPtr context;
  const Error err = buildServerContext(tunnel, customOf(tunnel.Listen.Custom), true, context);
  EXPECT_FALSE(err) << err.text();
  return context;
}

// ---- peers configured by hand ----

SslContextPtr newContext(const SSL_METHOD* method) {
  return SslContextPtr(SSL_CTX_new(method), SSL_CTX_free);
}

void present(SSL_CTX* ctx, const Identity& id, const std::vector<const Identity*>& chain) {
  // Borrowed certificates: the context takes references of its own.
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (const Identity* cert : chain) sk_X509_push(extra, cert->cert.get());
  EXPECT_EQ(SSL_CTX_use_cert_and_key(ctx, id.cert.get(), id.key.get(), extra, 1), 1);
  sk_X509_free(extra);
}

// A server that presents the identity and asks for nothing.
SslContextPtr plainServer(const Identity& id, const std::vector<const Identity*>& chain = {}) {
  SslContextPtr ctx = newContext(TLS_server_method());
  present(ctx.get(), id, chain);
  return ctx;
}

// A client that checks nothing and sends its certificate, if any, whenever asked.
SslContextPtr plainClient(const Identity* id = nullptr,
                          const std::vector<const Identity*>& chain = {}) {
  SslContextPtr ctx = newContext(TLS_client_method());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (id != nullptr) present(ctx.get(), *id, chain);
  return ctx;
}

// ---- handshakes in memory ----

struct Outcome {
  TestSsl client{nullptr, SSL_free};
  TestSsl server{nullptr, SSL_free};
  bool clientDone = false;
  bool serverDone = false;
  // The reason of the client's first failure, 0 when it had none.
  int clientReason = 0;

  bool works() const { return clientDone && serverDone; }
  X509* serverSawCert() const { return SSL_get0_peer_certificate(server.get()); }
  X509* clientSawCert() const { return SSL_get0_peer_certificate(client.get()); }
};

void step(SSL* ssl, bool& done, bool& failed, int* reason = nullptr) {
  if (done || failed) return;
  const int result = SSL_do_handshake(ssl);
  if (result == 1) {
    done = true;
    return;
  }
  if (SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) {
    failed = true;
    if (reason != nullptr) *reason = ERR_GET_REASON(ERR_peek_error());
  }
  ERR_clear_error();
}

// Runs both ends over a pair of memory BIOs until each has finished or failed.
Outcome handshake(TestSsl client, TestSsl server) {
  Outcome outcome;
  outcome.client = std::move(client);
  outcome.server = std::move(server);
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&clientBio, 0, &serverBio, 0), 1);
  SSL_set_bio(outcome.client.get(), clientBio, clientBio);
  SSL_set_bio(outcome.server.get(), serverBio, serverBio);
  SSL_set_connect_state(outcome.client.get());
  SSL_set_accept_state(outcome.server.get());
  bool clientFailed = false;
  bool serverFailed = false;
  for (int round = 0; round < 20; ++round) {
    step(outcome.client.get(), outcome.clientDone, clientFailed, &outcome.clientReason);
    step(outcome.server.get(), outcome.serverDone, serverFailed);
  }
  return outcome;
}

TestSsl newSsl(const SslContextPtr& ctx) { return TestSsl(SSL_new(ctx.get()), SSL_free); }

// A client SSL made and prepared the way a backend dial does it.
TestSsl clientSsl(const ClientTls& tls) {
  TestSsl ssl = newSsl(tls.context);
  const Error err = prepareClientSsl(ssl.get(), tls);
  EXPECT_FALSE(err) << err.text();
  return ssl;
}

Outcome connect(const ClientTls& client, const SslContextPtr& server) {
  return handshake(clientSsl(client), newSsl(server));
}

Outcome connect(const SslContextPtr& client, const SslContextPtr& server) {
  return handshake(newSsl(client), newSsl(server));
}

bool same(X509* a, const Identity& b) { return a != nullptr && X509_cmp(a, b.cert.get()) == 0; }

std::string nameOf(X509* cert) {
  if (cert == nullptr) return "none";
  char name[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
  return name;
}

class TlsEndpointTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fillCipherSuiteNames();
    pki();
  }
  void SetUp() override {
    savedMono_ = optMono;
    optMono = true;
  }
  void TearDown() override {
    optMono = savedMono_;
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left dirty";
  }

  const Pki& p = pki();

 private:
  bool savedMono_ = false;
};

// ---- server side ----

using TlsEndpointServer = TlsEndpointTest;

TEST_F(TlsEndpointServer, ClientAuthenticationModes) {
  enum Presented { kNone, kOfPool, kOfOtherCa };
  struct Case {
    std::string clientAuth;
    Presented presented;
    bool works;
    bool certificateSeen;
  };
  const Case cases[] = {
      {"no", kNone, true, false},
      {"no", kOfPool, true, false},
      {"request", kNone, true, false},
      {"request", kOfOtherCa, true, true},
      {"any", kNone, false, false},
      {"any", kOfOtherCa, true, true},
      {"optional", kNone, true, false},
      {"optional", kOfPool, true, true},
      {"optional", kOfOtherCa, false, false},
      {"required", kNone, false, false},
      {"required", kOfPool, true, true},
      {"required", kOfOtherCa, false, false},
      {"Required", kNone, false, false},
      {"REQUIRED", kOfPool, true, true},
      // Blanks around the word do not count; an empty word is the default, no request.
      {" required\t", kOfOtherCa, false, false},
      {" required", kOfPool, true, true},
      {"", kOfOtherCa, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.clientAuth << "\" presented " << c.presented);
    Tunnel tunnel = baseTunnel();
    tunnel.Listen.Certs = listOf({pairEntry(p.serverEc)});
    tunnel.Listen.ClientAuth = c.clientAuth;
    tunnel.Listen.CADatas = listOf({caItem(p.ca.certPem)});
    const Identity* id = c.presented == kOfPool      ? &p.clientEc
                         : c.presented == kOfOtherCa ? &p.clientOfCa2
                                                     : nullptr;
    const Outcome outcome = connect(plainClient(id), serverContext(tunnel));
    EXPECT_EQ(outcome.serverDone, c.works);
    EXPECT_EQ(outcome.serverSawCert() != nullptr, c.certificateSeen);
  }
}

// Stands in for the system's roots: the library's default places give way to SSL_CERT_FILE.
class SystemRootsOverride {
 public:
  explicit SystemRootsOverride(const std::string& pem) {
    path_ = testing::TempDir() + "tls_endpoint_roots_XXXXXX";
    const int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    ::close(fd);
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~SystemRootsOverride() {
    ::unsetenv("SSL_CERT_FILE");
    ::unlink(path_.c_str());
  }
  SystemRootsOverride(const SystemRootsOverride&) = delete;
  SystemRootsOverride& operator=(const SystemRootsOverride&) = delete;

 private:
  std::string path_;
};

TEST_F(TlsEndpointServer, WithoutCaFilesClientsVerifyAgainstSystemRoots) {
  const SystemRootsOverride roots(p.ca.certPem);
  Tunnel tunnel = baseTunnel();
  tunnel.Listen.Certs = listOf({pairEntry(p.serverEc)});
  tunnel.Listen.ClientAuth = "optional";
  const SslContextPtr server = serverContext(tunnel);
  EXPECT_TRUE(connect(plainClient(), server).works());
  EXPECT_TRUE(connect(plainClient(&p.clientEc), server).works());
  EXPECT_FALSE(connect(plainClient(&p.clientOfCa2), server).serverDone);
}

TEST_F(TlsEndpointServer, PinnedClientCertificate) {
  // The self-signed client certificate under another block type and with headers: the pin
  // takes any block.
  const std::string relabelled = [&] {
    std::string text = p.clientSelf.certPem;
    text.replace(0, text.find('\n') + 1, "-----BEGIN PINNED-----\nNote: pinned\n\n");
    text.replace(text.find("-----END CERTIFICATE-----"), 25, "-----END PINNED-----");
    return text;
  }();
  struct Case {
    std::string name;
    std::string clientAuth;
    std::string clientVerify;
    std::vector<std::string> pins;
    const Identity* presented;
    std::vector<const Identity*> chain;
    bool works;
  };
  const Case cases[] = {
      {"pinned leaf", "request", "cert", {p.clientSelf.certPem}, &p.clientSelf, {}, true},
      {"other leaf", "request", "cert", {p.clientSelf.certPem}, &p.throwaway, {}, false},
      {"no certificate", "request", "cert", {p.clientSelf.certPem}, nullptr, {}, false},
      {"no certificate, verifying", "optional", "cert", {p.ca.certPem}, nullptr, {}, false},
      {"pin behind own leaf",
       "request",
       "cert",
       {p.clientSelf.certPem},
       &p.throwaway,
       {&p.clientSelf},
       false},
      {"pin behind own leaf, any",
       "any",
       "cert",
       {p.clientSelf.certPem},
       &p.throwaway,
       {&p.clientSelf},
       false},
      {"pin as any block", "any", "cert", {relabelled}, &p.clientSelf, {}, true},
      {"root not presented", "required", "cert", {p.ca.certPem}, &p.clientEc, {}, false},
      {"root presented", "required", "cert", {p.ca.certPem}, &p.clientEc, {&p.ca}, true},
      {"leaf among CA texts",
       "optional",
       "cert",
       {"junk\n", p.ca.certPem + p.clientEc.certPem},
       &p.clientEc,
       {},
       true},
      // Whatever the CA texts hold is trusted, a leaf too.
      {"leaf in pool",
       "required",
       "cert",
       {p.ca.certPem, p.clientOfCa2.certPem},
       &p.clientOfCa2,
       {},
       true},
      {"mode none skips the check", "no", "cert", {p.clientSelf.certPem}, &p.throwaway, {}, true},
      {"Cert in any case", "request", " Cert", {p.clientSelf.certPem}, &p.throwaway, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel tunnel = baseTunnel();
    tunnel.Listen.Certs = listOf({pairEntry(p.serverEc)});
    tunnel.Listen.ClientAuth = c.clientAuth;
    tunnel.Listen.ClientVerify = c.clientVerify;
    for (const std::string& pin : c.pins) tunnel.Listen.CADatas.push_back(caItem(pin));
    CapturedStderr captured;  // the junk entry is warned about
    const Outcome outcome = connect(plainClient(c.presented, c.chain), serverContext(tunnel));
    EXPECT_EQ(outcome.serverDone, c.works);
  }
}

TEST_F(TlsEndpointServer, AnnouncesPoolAsAcceptableAuthorities) {
  Tunnel tunnel = baseTunnel();
  tunnel.Listen.Certs = listOf({pairEntry(p.serverEc)});
  tunnel.Listen.ClientAuth = "request";
  tunnel.Listen.CADatas = listOf({caItem(p.ca.certPem + p.ca2.certPem)});
  const Outcome outcome = connect(plainClient(), serverContext(tunnel));
  ASSERT_TRUE(outcome.works());
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(outcome.client.get());
  ASSERT_EQ(sk_X509_NAME_num(names), 2);
  EXPECT_EQ(X509_NAME_cmp(sk_X509_NAME_value(names, 0), X509_get_subject_name(p.ca.cert.get())), 0);
  EXPECT_EQ(X509_NAME_cmp(sk_X509_NAME_value(names, 1), X509_get_subject_name(p.ca2.cert.get())),
            0);
}

TEST_F(TlsEndpointServer, PresentsPairForServerName) {
  Tunnel tunnel = baseTunnel();
  tunnel.Listen.Certs = listOf({pairEntry(p.siteA), pairEntry(p.siteB), pairEntry(p.siteWild)});
  const SslContextPtr server = serverContext(tunnel);
  struct Case {
    std::string serverName;
    const Identity* expected;
  };
  const Case cases[] = {
      {"b.test", &p.siteB},    {"a.test", &p.siteA},     {"x.w.test", &p.siteWild},
      {"B.TEST", &p.siteB},    {"x.y.w.test", &p.siteA}, {"c.test", &p.siteA},
      {"127.0.0.1", &p.siteA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName);
    Tunnel client = baseTunnel();
    client.Connect.ServerName = c.serverName;
    client.Connect.ServerVerify = "skip";
    const Outcome outcome =
        connect(buildClientSettings(client, customOf(client.Connect.Custom), true), server);
    ASSERT_TRUE(outcome.works());
    EXPECT_TRUE(same(outcome.clientSawCert(), *c.expected)) << nameOf(outcome.clientSawCert());
  }
}

TEST_F(TlsEndpointServer, PresentsPairForClientAlgorithms) {
  const auto tls13Sigalgs = [](const char* list) {
    return [list](SSL_CTX* ctx) { ASSERT_EQ(SSL_CTX_set1_sigalgs_list(ctx, list), 1); };
  };
  const auto tls12 = [](const char* ciphers, const char* groups) {
    return [=](SSL_CTX* ctx) {
      ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION), 1);
      ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, ciphers), 1);
      ASSERT_EQ(SSL_CTX_set1_groups_list(ctx, groups), 1);
    };
  };
  struct Case {
    std::string name;
    std::vector<const Identity*> pairs;
    std::function<void(SSL_CTX*)> client;
    const Identity* expected;
  };
  const Case cases[] = {
      {"both suit", {&p.serverRsa, &p.serverEc}, [](SSL_CTX*) {}, &p.serverRsa},
      {"ECDSA only", {&p.serverRsa, &p.serverEc}, tls13Sigalgs("ECDSA+SHA256"), &p.serverEc},
      {"RSA only", {&p.serverEc, &p.serverRsa}, tls13Sigalgs("RSA-PSS+SHA256"), &p.serverRsa},
      // TLS 1.3 binds the curve: a P-384 scheme does not suit a P-256 key.
      {"ECDSA on P-384 only",
       {&p.serverEc, &p.serverRsa},
       tls13Sigalgs("ECDSA+SHA384:RSA-PSS+SHA256"),
       &p.serverRsa},
      {"TLS 1.2 ECDSA suites",
       {&p.serverRsa, &p.serverEc},
       tls12("ECDHE-ECDSA-AES128-GCM-SHA256", "P-256"),
       &p.serverEc},
      {"TLS 1.2 RSA suites",
       {&p.serverEc, &p.serverRsa},
       tls12("ECDHE-RSA-AES128-GCM-SHA256", "P-256"),
       &p.serverRsa},
      {"TLS 1.2 curve not supported",
       {&p.serverEc, &p.serverRsa},
       tls12("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", "P-384"),
       &p.serverRsa},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel tunnel = baseTunnel();
    for (const Identity* id : c.pairs) tunnel.Listen.Certs.push_back(pairEntry(*id));
    SslContextPtr client = plainClient();
    ASSERT_NO_FATAL_FAILURE(c.client(client.get()));
    const Outcome outcome = connect(client, serverContext(tunnel));
    ASSERT_TRUE(outcome.works());
    EXPECT_TRUE(same(outcome.clientSawCert(), *c.expected)) << nameOf(outcome.clientSawCert());
  }
}

// A client SSL that names the server and offers the session, when there is one.
TestSsl resumingClient(const SslContextPtr& ctx, const std::string& serverName,
                       SSL_SESSION* session) {
  TestSsl ssl = newSsl(ctx);
  EXPECT_EQ(SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()), 1);
  if (session != nullptr) EXPECT_EQ(SSL_set_session(ssl.get(), session), 1);
  return ssl;
}

// The session the client keeps once it has read what came after the handshake (TLS 1.3 sends
// its tickets then).
SSL_SESSION* keptSession(const Outcome& outcome) {
  char byte = 0;
  EXPECT_EQ(SSL_read(outcome.client.get(), &byte, 1), -1);
  ERR_clear_error();
  return SSL_get1_session(outcome.client.get());
}

TEST_F(TlsEndpointServer, ResumesSessionsOnlyUnderThePairTheyWereMadeUnder) {
  struct Variant {
    std::string clientCustom;
    std::string serverCustom;  // tickets off: TLS 1.2 resumes by session id
  };
  const Variant variants[] = {
      {"maxVersion: tls1.2", ""},
      {"maxVersion: tls1.2", "sessionTicketsDisabled: true"},
      {"minVersion: tls1.3", ""},
  };
  struct Case {
    std::string serverName;
    bool resumes;
    const Identity* presented;
  };
  const Case cases[] = {
      {"a.test", true, &p.siteA},
      {"A.Test", true, &p.siteA},
      {"b.test", false, &p.siteB},
      {"x.w.test", false, &p.siteWild},
      // No pair names it: the first pair, under which the session was made.
      {"c.test", true, &p.siteA},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.clientCustom + " / " + v.serverCustom);
    Tunnel tunnel = baseTunnel();
    tunnel.Listen.Certs = listOf({pairEntry(p.siteA), pairEntry(p.siteB), pairEntry(p.siteWild)});
    tunnel.Listen.Custom = v.serverCustom;
    const SslContextPtr server = serverContext(tunnel);
    SslContextPtr client = plainClient();
    TlsSettings clientSettings;
    ASSERT_FALSE(applyCustom(v.clientCustom, clientSettings));
    ASSERT_FALSE(applyToContext(clientSettings, client.get()));

    const Outcome first = handshake(resumingClient(client, "a.test", nullptr), newSsl(server));
    ASSERT_TRUE(first.works());
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(keptSession(first),
                                                                      SSL_SESSION_free);
    ASSERT_EQ(SSL_SESSION_is_resumable(session.get()), 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.serverName);
      const Outcome again =
          handshake(resumingClient(client, c.serverName, session.get()), newSsl(server));
      ASSERT_TRUE(again.works());
      EXPECT_EQ(SSL_session_reused(again.server.get()), c.resumes ? 1 : 0);
      EXPECT_TRUE(same(again.clientSawCert(), *c.presented)) << nameOf(again.clientSawCert());
      // A connection freed without close_notify drops its session from the caches.
      SSL_shutdown(again.client.get());
      SSL_shutdown(again.server.get());
      ERR_clear_error();
    }
  }
}

TEST_F(TlsEndpointServer, SendsChainWithLeaf) {
  Tunnel tunnel = baseTunnel();
  tunnel.Listen.Certs = listOf(
      {pairEntry(p.serverOfIntermediate, "pair.pem", {&p.intermediate}), pairEntry(p.siteA)});
  Tunnel client = trustingTunnel({caItem(p.ca.certPem)});
  const Outcome outcome = connect(
      buildClientSettings(client, customOf(client.Connect.Custom), true), serverContext(tunnel));
  ASSERT_TRUE(outcome.works());
  EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(outcome.client.get())), 2);
}

TEST_F(TlsEndpointServer, SelectsFirstSharedProtocolInServerOrder) {
  struct Case {
    std::string offered;
    std::string selected;
    bool works;
  };
  const Case cases[] = {
      {"nextProtos: http/1.1, h2", "h2", true},
      {"nextProtos: http/1.1, imap", "http/1.1", true},
      {"", "", true},
      // Offered, but none in common: refused with no_application_protocol.
      {"nextProtos: spdy/3", "", false},
      {"nextProtos: H2", "", false},
  };
  Tunnel tunnel = baseTunnel();
  tunnel.Listen.Certs = listOf({pairEntry(p.serverEc)});
  tunnel.Listen.Custom = "nextProtos: h2, http/1.1";
  const SslContextPtr server = serverContext(tunnel);
  for (const Case& c : cases) {
    for (const std::string version : {"tls1.2", "tls1.3"}) {
      SCOPED_TRACE(c.offered + " " + version);
      Tunnel client = baseTunnel();
      client.Connect.ServerVerify = "skip";
      client.Connect.Custom = c.offered + "; maxVersion: " + version;
      const Outcome outcome =
          connect(buildClientSettings(client, customOf(client.Connect.Custom), true), server);
      ASSERT_EQ(outcome.works(), c.works);
      if (!c.works) {
        EXPECT_EQ(outcome.clientReason, SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL);
        continue;
      }
      const unsigned char* selected = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(outcome.client.get(), &selected, &length);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(selected), length), c.selected);
    }
  }
}

TEST_F(TlsEndpointServer, AppliesListenCustomSettings) {
  Tunnel tunnel = baseTunnel();
  tunnel.Listen.Certs = listOf({pairEntry(p.serverEc)});
  tunnel.Listen.Custom = "maxVersion: tls1.2";
  const SslContextPtr server = serverContext(tunnel);
  EXPECT_NE(SSL_CTX_get_mode(server.get()) & SSL_MODE_RELEASE_BUFFERS, 0);
  const Outcome outcome = connect(plainClient(), server);
  ASSERT_TRUE(outcome.works());
  EXPECT_EQ(SSL_version(outcome.server.get()), TLS1_2_VERSION);
}

TEST_F(TlsEndpointServer, WarnsAboutBrokenPairsAndCaFilesInOrder) {
  Tunnel tunnel = baseTunnel();
  CertKeyPair broken = pairEntry(p.serverRsa, "broken.pem");
  broken.KeyPem = p.serverEc.keyPem;  // not the certificate's key
  CertItem headered = caItem(p.ca.certPem, "headered.pem");
  headered.CertPem.insert(headered.CertPem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  tunnel.Listen.Certs = listOf({broken, pairEntry(p.serverEc, "good.pem")});
  tunnel.Listen.ClientAuth = "required";
  tunnel.Listen.CADatas =
      listOf({caItem("no PEM here", "empty.pem"), headered,
              caItem(p.ca.certPem + "\n", "good-ca.pem"), caItem(p.clientEc.keyPem, "key.pem")});
  CertificatePair unused;
  const Error pairError = X509KeyPair(broken.CertPem, broken.KeyPem, "", unused);
  ASSERT_TRUE(pairError);

  CapturedStderr captured;
  SslContextPtr server;
  const Error err = buildServerContext(tunnel, customOf(tunnel.Listen.Custom), true, server);
  EXPECT_EQ(captured.text(),
            "WARNING: Failed to load server certificate: broken.pem.\n"
            "         Error: " +
                pairError.text() +
                ".\n"
                "WARNING: Falied to load CA certificate file: empty.pem.\n"
                "WARNING: Falied to load CA certificate file: headered.pem.\n"
                "WARNING: Falied to load CA certificate file: key.pem.\n");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(connect(plainClient(&p.clientEc), server).works());
  // A further copy, for another worker, says nothing more.
  CapturedStderr again;
  SslContextPtr copy;
  ASSERT_FALSE(buildServerContext(tunnel, customOf(tunnel.Listen.Custom), false, copy));
  EXPECT_EQ(again.text(), "");
}

TEST_F(TlsEndpointServer, NoLoadedPairIsAnError) {
  Tunnel tunnel = baseTunnel();
  CertKeyPair broken = pairEntry(p.serverEc, "only.pem");
  broken.CertPem = "garbage";
  tunnel.Listen.Certs = listOf({broken});
  CapturedStderr captured;
  SslContextPtr server;
  const Error err = buildServerContext(tunnel, customOf(tunnel.Listen.Custom), true, server);
  EXPECT_THAT(captured.text(),
              testing::StartsWith("WARNING: Failed to load server certificate: only.pem.\n"));
  EXPECT_EQ(err.text(), "no server certificate could be loaded");
  EXPECT_EQ(server, nullptr);
}

// A TLS 1.2 client that resumes by session ID (the listener issues no tickets) resumes on
// another worker's copy of the listener's context, each built in a library context of its own,
// where the copies share their store of sessions; a copy with a store of its own does not know
// the session.
TEST_F(TlsEndpointServer, SessionsResumeOnEveryWorkersCopyOfTheContext) {
  Tunnel tunnel = baseTunnel();
  tunnel.Listen.Certs = listOf({pairEntry(p.serverEc)});
  tunnel.Listen.Custom = "sessionTicketsDisabled: true";
  using Library = std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)>;
  const Library libraries[] = {{newWorkerLibrary(), OSSL_LIB_CTX_free},
                               {newWorkerLibrary(), OSSL_LIB_CTX_free},
                               {newWorkerLibrary(), OSSL_LIB_CTX_free}};
  for (const Library& library : libraries) ASSERT_NE(library, nullptr);
  SslContextPtr copies[3];
  for (size_t i = 0; i < 3; ++i) {
    const LibraryScope scope(libraries[i].get());
    ASSERT_FALSE(buildServerContext(tunnel, customOf(tunnel.Listen.Custom), i == 0, copies[i]));
  }
  const auto shared = std::make_shared<ServerSessions>();
  ServerSessions::serve(copies[0].get(), shared);
  ServerSessions::serve(copies[1].get(), shared);
  ServerSessions::serve(copies[2].get(), std::make_shared<ServerSessions>());

  SslContextPtr client = plainClient();
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  const Outcome full = connect(client, copies[0]);
  ASSERT_TRUE(full.works());
  EXPECT_EQ(SSL_session_reused(full.server.get()), 0);
  using Session = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;
  const Session session(SSL_get1_session(full.client.get()), SSL_SESSION_free);
  for (const auto& [copy, resumes] : {std::pair{1, true}, std::pair{2, false}}) {
    SCOPED_TRACE(copy);
    TestSsl resuming = newSsl(client);
    ASSERT_EQ(SSL_set_session(resuming.get(), session.get()), 1);
    const Outcome again = handshake(std::move(resuming), newSsl(copies[copy]));
    ASSERT_TRUE(again.works());
    EXPECT_EQ(SSL_session_reused(again.server.get()) == 1, resumes);
  }
}

// The store keeps the newest sessions up to its bound, drops one the library removes, and keeps
// no TLS 1.3 session, which only a ticket resumes.
TEST_F(TlsEndpointServer, SessionStoreKeepsTheNewestTls12Sessions) {
  Tunnel tunnel = baseTunnel();
  tunnel.Listen.Certs = listOf({pairEntry(p.serverEc)});
  const SslContextPtr server = serverContext(tunnel);
  ServerSessions::serve(server.get(), std::make_shared<ServerSessions>(2));
  const auto keep = SSL_CTX_sess_get_new_cb(server.get());
  const auto find = SSL_CTX_sess_get_get_cb(server.get());
  SslContextPtr tls12 = plainClient();
  SSL_CTX_set_max_proto_version(tls12.get(), TLS1_2_VERSION);
  const Outcome overTls12 = connect(tls12, server);
  const Outcome overTls13 = connect(plainClient(), server);
  ASSERT_TRUE(overTls12.works() && overTls13.works());

  // Sessions with IDs of one byte: 1, 2 and 3 for TLS 1.2, 4 for TLS 1.3.
  SSL_SESSION* made[5] = {};
  for (unsigned char id = 1; id <= 4; ++id) {
    made[id] = SSL_SESSION_new();
    ASSERT_EQ(SSL_SESSION_set1_id(made[id], &id, 1), 1);
    SSL_SESSION_up_ref(made[id]);  // the store takes the other reference
    SSL* by = id <= 3 ? overTls12.server.get() : overTls13.server.get();
    if (keep(by, made[id]) == 0) SSL_SESSION_free(made[id]);
  }
  auto kept = [&](unsigned char id) {
    int copy = 1;
    SSL_SESSION* found = find(overTls12.server.get(), &id, 1, &copy);
    EXPECT_EQ(copy, 0);
    if (found) SSL_SESSION_free(found);
    return found == made[id];
  };
  EXPECT_FALSE(kept(1));
  EXPECT_TRUE(kept(2));
  EXPECT_TRUE(kept(3));
  EXPECT_FALSE(kept(4));
  SSL_CTX_remove_session(server.get(), made[2]);
  EXPECT_FALSE(kept(2));
  EXPECT_TRUE(kept(3));
  for (SSL_SESSION* session : made) SSL_SESSION_free(session);
}

using TlsEndpointServerDeathTest = TlsEndpointTest;

// The text is refused once, as the tunnel starts, after the first copy's warnings.
TEST_F(TlsEndpointServerDeathTest, InvalidListenCustomTextEndsProcess) {
  TunnelShare share;
  share.tunnel = baseTunnel();
  share.name = share.tunnel.Name();
  share.tunnel.Listen.Certs = listOf({pairEntry(p.serverEc)});
  share.tunnel.Listen.Custom = "maxVersion: tls1.2; Foo : bar";
  EXPECT_EXIT(prepareTls(share), testing::ExitedWithCode(2),
              testing::StrEq(std::string("ABORTED: Tunnel ") + kLabel +
                             " listen settings is invalid.\n"
                             "         Error: Unknown custom setting: \"foo\".\n"));
  // Also when no pair loaded: the warning first, then the abort.
  share.tunnel.Listen.Certs[0].KeyPem = "";
  EXPECT_EXIT(prepareTls(share), testing::ExitedWithCode(2),
              testing::AllOf(testing::StartsWith("WARNING: Failed to load server certificate"),
                             testing::HasSubstr("ABORTED: Tunnel ")));
}

// ---- client side ----

using TlsEndpointClient = TlsEndpointTest;

TEST_F(TlsEndpointClient, ChecksServerNameOrAddress) {
  struct Case {
    std::string serverName;
    std::string addr;
    bool works;
    std::string nameSent;  // "" for none
  };
  const Case cases[] = {
      {"", "backend.test", true, "backend.test"},
      {"backend.test", "127.0.0.1", true, "backend.test"},
      {"BACKEND.test", "10.0.0.1", true, "BACKEND.test"},
      {"other.test", "backend.test", false, "other.test"},
      {"", "a.wild.test", true, "a.wild.test"},
      {"", "a.b.wild.test", false, "a.b.wild.test"},
      {"", "wild.test", false, "wild.test"},
      {"", "127.0.0.1", true, ""},
      {"", "::1", true, ""},
      {"", "0:0::1", true, ""},
      // As dialled: a zone picks the link, a final dot marks an absolute name.
      {"", "::1%lo", true, ""},
      {"", "backend.test.", true, "backend.test"},
      {"backend.test.", "127.0.0.1", true, "backend.test"},
      {"", "other.test.", false, "other.test"},
      {"", "10.0.0.1", false, ""},
      {"127.0.0.2", "backend.test", false, ""},
  };
  const SslContextPtr server = plainServer(p.serverRsa);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName + " / " + c.addr);
    Tunnel tunnel = trustingTunnel({caItem(p.ca.certPem)});
    tunnel.Connect.ServerName = c.serverName;
    tunnel.Connect.Addr = c.addr;
    const ClientTls tls = buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true);
    const Outcome outcome = connect(tls, server);
    EXPECT_EQ(outcome.clientDone, c.works);
    const char* sent = SSL_get_servername(outcome.server.get(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(sent != nullptr ? sent : "", c.nameSent);
    if (!c.works) {
      EXPECT_THAT(peerVerifyError(outcome.client.get()).text(),
                  testing::MatchesRegex("certificate verify failed: .*mismatch"));
    }
  }
}

TEST_F(TlsEndpointClient, EmptyServerNameIsRefusedUnlessSkipping) {
  Tunnel tunnel = trustingTunnel({caItem(p.ca.certPem)});
  tunnel.Connect.Addr = "";
  const ClientTls tls = buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true);
  TestSsl ssl = newSsl(tls.context);
  EXPECT_EQ(prepareClientSsl(ssl.get(), tls).text(),
            "no server name to check the backend certificate against");
  tunnel.Connect.ServerVerify = "skip";
  const ClientTls skipping = buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true);
  EXPECT_TRUE(connect(skipping, plainServer(p.selfSigned)).works());
}

TEST_F(TlsEndpointClient, VerifiesAgainstRootPool) {
  struct Case {
    std::string name;
    std::vector<std::string> cas;  // empty: no CA files, the system's roots
    const Identity* server;
    bool works;
  };
  const Case cases[] = {
      {"own CA", {p.ca.certPem}, &p.serverEc, true},
      {"other CA", {p.ca.certPem}, &p.serverOfCa2, false},
      {"second entry", {p.ca.certPem, p.ca2.certPem}, &p.serverOfCa2, true},
      {"system roots", {}, &p.serverEc, false},
      {"intermediate as anchor", {p.intermediate.certPem}, &p.serverOfIntermediate, true},
      {"self-signed in pool", {p.selfSigned.certPem}, &p.selfSigned, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel tunnel = baseTunnel();
    if (!c.cas.empty()) {
      tunnel.Connect.CACerts = listOf<std::string>({"ca.pem"});
      for (const std::string& ca : c.cas) tunnel.Connect.CADatas.push_back(caItem(ca));
    }
    const Outcome outcome = connect(
        buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true), plainServer(*c.server));
    EXPECT_EQ(outcome.clientDone, c.works);
    EXPECT_EQ(bool(peerVerifyError(outcome.client.get())), !c.works);
  }
}

TEST_F(TlsEndpointClient, WithoutCaFilesVerifiesAgainstSystemRoots) {
  const SystemRootsOverride roots(p.ca.certPem);
  // The roots are loaded once per lasting library context: a fresh one reads the override.
  const std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> library(newWorkerLibrary(),
                                                                            OSSL_LIB_CTX_free);
  ASSERT_NE(library, nullptr);
  const LibraryScope scope(library.get());
  const ClientTls tls =
      buildClientSettings(baseTunnel(), customOf(baseTunnel().Connect.Custom), true);
  EXPECT_TRUE(connect(tls, plainServer(p.serverEc)).works());
  EXPECT_FALSE(connect(tls, plainServer(p.serverOfCa2)).clientDone);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsEndpointClient, CaDatasCountOnlyWithCaFiles) {
  // CADatas without CACerts: the system's roots, which do not know the test CA.
  Tunnel tunnel = baseTunnel();
  tunnel.Connect.CADatas = listOf({caItem(p.ca.certPem)});
  EXPECT_FALSE(connect(buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true),
                       plainServer(p.serverEc))
                   .clientDone);
}

TEST_F(TlsEndpointClient, SkipChecksNothingAndBuildsNoPool) {
  Tunnel tunnel = trustingTunnel({caItem("broken", "broken.pem")});
  tunnel.Connect.ServerName = "elsewhere.test";
  tunnel.Connect.ServerVerify = "skip";
  CapturedStderr captured;
  const ClientTls tls = buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true);
  EXPECT_EQ(captured.text(), "");
  EXPECT_NE(SSL_CTX_get_mode(tls.context.get()) & SSL_MODE_RELEASE_BUFFERS, 0);
  const Outcome outcome = connect(tls, plainServer(p.selfSigned));
  ASSERT_TRUE(outcome.works());
  const char* sent = SSL_get_servername(outcome.server.get(), TLSEXT_NAMETYPE_host_name);
  EXPECT_STREQ(sent, "elsewhere.test");

  // In any case and between blanks; a word it does not know fails every connection.
  tunnel.Connect.ServerVerify = " Skip";
  CapturedStderr again;
  EXPECT_TRUE(connect(buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true),
                      plainServer(p.selfSigned))
                  .works());
  tunnel.Connect.ServerVerify = "skipp";
  const ClientTls refused = buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true);
  EXPECT_EQ(refused.error.text(), "server-verify: unknown word \"skipp\", expected cert or skip");
  EXPECT_EQ(again.text(), "");
}

TEST_F(TlsEndpointClient, PinnedServerCertificate) {
  struct Case {
    std::string name;
    std::string serverVerify;
    std::vector<std::string> cas;  // empty: no CA files
    const Identity* server;
    std::vector<const Identity*> chain;
    std::string error;  // "" when the handshake works
  };
  const Case cases[] = {
      {"self-signed in CA file", "cert", {p.selfSigned.certPem}, &p.selfSigned, {}, ""},
      {"root not presented",
       "cert",
       {p.ca.certPem},
       &p.serverEc,
       {},
       "Failed to verify server certificate"},
      {"root presented", "cert", {p.ca.certPem}, &p.serverEc, {&p.ca}, ""},
      {"leaf in second entry",
       "cert",
       {p.ca2.certPem, p.ca.certPem + p.serverEc.certPem},
       &p.serverEc,
       {},
       ""},
      {"library verification first",
       "cert",
       {},
       &p.selfSigned,
       {},
       "certificate verify failed: self-signed certificate"},
      {"Cert in any case",
       " Cert",
       {p.ca.certPem},
       &p.serverEc,
       {},
       "Failed to verify server certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel tunnel = baseTunnel();
    tunnel.Connect.ServerVerify = c.serverVerify;
    if (!c.cas.empty()) {
      tunnel.Connect.CACerts = listOf<std::string>({"ca.pem"});
      for (const std::string& ca : c.cas) tunnel.Connect.CADatas.push_back(caItem(ca));
    }
    const Outcome outcome =
        connect(buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true),
                plainServer(*c.server, c.chain));
    EXPECT_EQ(outcome.clientDone, c.error.empty());
    EXPECT_EQ(peerVerifyError(outcome.client.get()).text(), c.error);
  }
}

TEST_F(TlsEndpointClient, OffersFirstPairTheRequestAccepts) {
  struct Case {
    std::string name;
    std::string clientAuth;
    std::vector<std::string> serverCas;
    std::vector<const Identity*> pairs;
    const Identity* sent;  // null: no certificate
  };
  const Case cases[] = {
      {"acceptable authority",
       "required",
       {p.ca.certPem},
       {&p.clientOfCa2, &p.clientEc},
       &p.clientEc},
      {"none acceptable", "optional", {p.ca.certPem}, {&p.clientOfCa2}, nullptr},
      {"no authorities named", "request", {}, {&p.clientOfCa2, &p.clientEc}, &p.clientOfCa2},
      {"no pairs", "request", {p.ca.certPem}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel server = baseTunnel();
    server.Listen.Certs = listOf({pairEntry(p.serverEc)});
    server.Listen.ClientAuth = c.clientAuth;
    for (const std::string& ca : c.serverCas) server.Listen.CADatas.push_back(caItem(ca));
    Tunnel client = baseTunnel();
    client.Connect.ServerVerify = "skip";
    for (const Identity* id : c.pairs) client.Connect.Certs.push_back(pairEntry(*id));
    const Outcome outcome = connect(
        buildClientSettings(client, customOf(client.Connect.Custom), true), serverContext(server));
    ASSERT_TRUE(outcome.works());
    if (c.sent == nullptr) {
      EXPECT_EQ(outcome.serverSawCert(), nullptr) << nameOf(outcome.serverSawCert());
    } else {
      EXPECT_TRUE(same(outcome.serverSawCert(), *c.sent)) << nameOf(outcome.serverSawCert());
    }
  }
}

TEST_F(TlsEndpointClient, OffersPairTheRequestedAlgorithmsSuit) {
  // A server that asks for RSA signatures only, and accepts whatever comes.
  SslContextPtr server = plainServer(p.serverEc);
  SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  ASSERT_EQ(SSL_CTX_set1_client_sigalgs_list(server.get(), "RSA-PSS+SHA256:RSA+SHA256"), 1);
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(server.get(), version), 1);
    Tunnel client = baseTunnel();
    client.Connect.ServerVerify = "skip";
    client.Connect.Certs = listOf({pairEntry(p.clientEc), pairEntry(p.clientRsa)});
    const Outcome outcome =
        connect(buildClientSettings(client, customOf(client.Connect.Custom), true), server);
    ASSERT_TRUE(outcome.works());
    EXPECT_TRUE(same(outcome.serverSawCert(), p.clientRsa)) << nameOf(outcome.serverSawCert());

    client.Connect.Certs = listOf({pairEntry(p.clientEc)});
    const Outcome without =
        connect(buildClientSettings(client, customOf(client.Connect.Custom), true), server);
    ASSERT_TRUE(without.works());
    EXPECT_EQ(without.serverSawCert(), nullptr);
  }
}

TEST_F(TlsEndpointClient, WarnsOnEveryBuild) {
  Tunnel tunnel = trustingTunnel(
      {caItem("not a certificate", "bad-ca.pem"), caItem(p.ca.certPem, "good-ca.pem")});
  CertKeyPair encrypted = pairEntry(p.clientEc, "client.pem");
  encrypted.KeyPem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  tunnel.Connect.Certs = listOf({encrypted, pairEntry(p.clientRsa)});
  CertificatePair unused;
  const Error pairError = X509KeyPair(encrypted.CertPem, encrypted.KeyPem, "", unused);
  ASSERT_TRUE(pairError);
  const std::string expected = std::string(
                                   "WARNING: Failed to load client certificate and private "
                                   "key: ") +
                               kLabel + " - 0.\n         Error: " + pairError.text() +
                               ".\n"
                               "WARNING: Falied to load CA certificate file: bad-ca.pem.\n";
  // A tunnel builds a copy for each worker and warns with the first only.
  for (const bool warn : {true, false}) {
    SCOPED_TRACE(warn);
    CapturedStderr captured;
    const ClientTls tls = buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), warn);
    EXPECT_EQ(captured.text(), warn ? expected : "");
    EXPECT_TRUE(connect(tls, plainServer(p.serverEc)).works());
  }
}

TEST_F(TlsEndpointClient, WarningsKeepColourSetting) {
  Tunnel tunnel = trustingTunnel({caItem("", "empty.pem")});
  {
    CapturedStderr first;
    buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true);
  }
  optMono = false;
  CapturedStderr captured;
  buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true);
  EXPECT_EQ(
      captured.text(),
      renderMessage(false, -1, false, "Falied to load CA certificate file: %s.", {"empty.pem"}));
}

TEST_F(TlsEndpointClient, SettingsFollowEveryConnectField) {
  // Tunnels that differ in one field each must not share settings.
  const SslContextPtr server = plainServer(p.serverEc);
  Tunnel tunnel = trustingTunnel({caItem(p.ca2.certPem)});
  EXPECT_FALSE(connect(buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true), server)
                   .clientDone);
  tunnel.Connect.CADatas[0].CertPem = p.ca.certPem;
  EXPECT_TRUE(connect(buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true), server)
                  .clientDone);
  tunnel.Connect.ServerName = "other.test";
  EXPECT_FALSE(connect(buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true), server)
                   .clientDone);
  tunnel.Connect.ServerVerify = "skip";
  EXPECT_TRUE(connect(buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true), server)
                  .clientDone);
  tunnel.Connect.Custom = "maxVersion: tls1.2";
  const Outcome outcome =
      connect(buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true), server);
  ASSERT_TRUE(outcome.works());
  EXPECT_EQ(SSL_version(outcome.client.get()), TLS1_2_VERSION);
}

// Unless told otherwise, both sides agree on post-quantum key exchange where the library has it,
// whatever order the system's library configuration gives; a peer that offers only X25519, or
// only TLS 1.2, still connects.
TEST_F(TlsEndpointClient, KeyExchangeIsPostQuantumByDefaultWhereTheLibraryHasIt) {
  Tunnel server = baseTunnel();
  server.Listen.Certs = listOf({pairEntry(p.serverEc)});
  const SslContextPtr ours = serverContext(server);
  const std::string byDefault = libraryHasGroup(kX25519MLKEM768) ? "X25519MLKEM768" : "X25519";
  struct Case {
    const char* custom;
    std::string agreed;
  };
  const Case cases[] = {
      {"", byDefault},
      {"curvePreferences: X25519", "X25519"},
      {"maxVersion: tls1.2", "X25519"},
      {"curvePreferences: P384", "secp384r1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custom);
    Tunnel client = baseTunnel();
    client.Connect.ServerVerify = "skip";
    client.Connect.Custom = c.custom;
    const Outcome outcome =
        connect(buildClientSettings(client, customOf(client.Connect.Custom), true), ours);
    ASSERT_TRUE(outcome.works());
    EXPECT_STRCASEEQ(negotiatedGroup(outcome.client.get()), c.agreed.c_str());
    EXPECT_STRCASEEQ(negotiatedGroup(outcome.server.get()), c.agreed.c_str());
  }
}

TEST_F(TlsEndpointClient, ProtocolListTheLibraryRefusesFailsEveryDial) {
  Tunnel tunnel = baseTunnel();
  tunnel.Connect.ServerVerify = "skip";
  tunnel.Connect.Custom = "nextProtos: h2,";
  const ClientTls tls = buildClientSettings(tunnel, customOf(tunnel.Connect.Custom), true);
  for (int dial = 0; dial < 2; ++dial) {
    TestSsl ssl = newSsl(tls.context);
    EXPECT_EQ(prepareClientSsl(ssl.get(), tls).text(), "invalid application protocol \"\"");
  }
}

}  // namespace
}  // namespace quorvelin
