#include "tls/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/format.h"
#include "base/options.h"
#include "config/keypair.h"
#include "tls/custom_settings.h"
#include "tls/library_errors.h"
#include "tls/settings.h"

namespace quorvelin {

namespace {

constexpr char kServerPairWarning[] = "Failed to load server certificate: %s.";
constexpr char kClientPairWarning[] = "Failed to load client certificate and private key: %s - %d.";
constexpr char kCaWarning[] = "Falied to load CA certificate file: %s.";
constexpr char kClientPinFailure[] = "Failed to verify client certificate";
constexpr char kServerPinFailure[] = "Failed to verify server certificate";

using Bytes = std::vector<unsigned char>;

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// ---- warnings ----

// A warning raised while building settings, kept so that a cached build reports it again.
struct Warning {
  Error err;  // none: the message goes out without an error sentence
  std::string format;
  FormatArgs args;
};
using Warnings = std::vector<Warning>;

void reportAll(const Warnings& warnings) {
  for (const Warning& warning : warnings) {
    if (warning.err) {
      CheckError(warning.err, false, -1, optMono, warning.format, warning.args);
    } else {
      OutputError(false, -1, optMono, warning.format, warning.args);
    }
  }
}

// ---- what a context's callbacks read ----

// How the peer's certificates are checked once they have arrived.
struct PeerCheck {
  // The library's own chain verification runs first.
  bool verifyChain = false;
  bool pinned = false;
  // Only the first presented certificate may match the pin: without chain verification it is
  // the only one whose private key the handshake proves.
  bool firstOnly = false;
  // The bodies of every PEM block of the side's CA texts.
  std::vector<Bytes> pins;
  const char* failureText = "";
};

struct Endpoint {
  std::vector<CertificatePair> pairs;
  PeerCheck check;
  // A server's application protocols, in its order of preference.
  std::vector<std::string> nextProtos;
};

void freeEndpoint(void*, void* endpoint, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Endpoint*>(endpoint);
}

int endpointIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeEndpoint);
  return index;
}

// Set on an SSL whose peer the pinned-certificate check refused: the side's failure text.
int pinFailureIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The context owns the endpoint, so that it lives as long as any SSL made from the context.
Error newContext(const SSL_METHOD* method, std::unique_ptr<Endpoint> endpoint,
                 SslContextPtr& context) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return sslFailure("create TLS context");
  context = SslContextPtr(ctx, SSL_CTX_free);
  if (SSL_CTX_set_ex_data(ctx, endpointIndex(), endpoint.get()) != 1) {
    return sslFailure("create TLS context");
  }
  endpoint.release();
  // Idle connections then hold no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return {};
}

// ---- certificate pairs and CA texts ----

// Decodes each entry's pair, in order; an entry that fails is warned about and left out.
template <typename WarningFor>
std::vector<CertificatePair> loadPairs(const List<CertKeyPair>& entries, Warnings& warnings,
                                       WarningFor warningFor) {
  std::vector<CertificatePair> pairs;
  for (size_t i = 0; i < entries.size(); ++i) {
    const CertKeyPair& entry = entries[i];
    CertificatePair pair;
    if (Error err = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase, pair)) {
      warnings.push_back(warningFor(i, entry, std::move(err)));
      continue;
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

// Appends every CERTIFICATE block without headers that parses; tells whether one did.
bool appendCertificates(std::string_view text, std::vector<X509Ptr>& certs) {
  ERR_set_mark();
  bool added = false;
  PemBlock block;
  while (DecodePem(text, block, text)) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    const unsigned char* at = block.bytes.data();
    X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(block.bytes.size())));
    if (!cert || at != block.bytes.data() + block.bytes.size()) continue;
    certs.push_back(std::move(cert));
    added = true;
  }
  ERR_pop_to_mark();
  return added;
}

std::vector<X509Ptr> parseCaPool(const List<CertItem>& items, Warnings& warnings) {
  std::vector<X509Ptr> certs;
  for (const CertItem& item : items) {
    if (!appendCertificates(item.CertPem, certs)) {
      warnings.push_back({{}, kCaWarning, {item.CertFile}});
    }
  }
  return certs;
}

// Makes the certificates the context's trust anchors; a server also names them as the
// acceptable authorities of its certificate request.
Error installCaPool(SSL_CTX* ctx, const std::vector<X509Ptr>& certs, bool nameInRequest) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& cert : certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) return sslFailure("add CA certificate");
    if (nameInRequest && SSL_CTX_add_client_CA(ctx, cert.get()) != 1) {
      return sslFailure("name acceptable CA");
    }
  }
  // Whatever the CA texts hold is trusted as it stands, an intermediate or a leaf too, not only
  // self-signed roots.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return {};
}

std::vector<Bytes> pemBodies(const List<CertItem>& items) {
  std::vector<Bytes> bodies;
  for (const CertItem& item : items) {
    std::string_view text = item.CertPem;
    PemBlock block;
    while (DecodePem(text, block, text)) bodies.push_back(std::move(block.bytes));
  }
  return bodies;
}

// ---- the peer's certificates ----

bool matchesPin(X509* cert, const std::vector<Bytes>& pins) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return false;
  const bool found = std::any_of(pins.begin(), pins.end(), [&](const Bytes& pin) {
    return pin.size() == static_cast<size_t>(length) &&
           std::memcmp(pin.data(), der, pin.size()) == 0;
  });
  OPENSSL_free(der);
  return found;
}

// The presented certificates are the untrusted list: the leaf first, then the rest as received.
bool presentsPin(X509_STORE_CTX* store, const PeerCheck& check) {
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
  const int count = check.firstOnly ? std::min(1, sk_X509_num(presented)) : sk_X509_num(presented);
  for (int i = 0; i < count; ++i) {
    if (matchesPin(sk_X509_value(presented, i), check.pins)) return true;
  }
  return false;
}

// Stands in for the library's verification of the peer's certificate list.
int checkPeer(X509_STORE_CTX* store, void* arg) {
  const PeerCheck& check = static_cast<const Endpoint*>(arg)->check;
  if (check.verifyChain && X509_verify_cert(store) <= 0) return 0;
  if (!check.pinned || presentsPin(store, check)) return 1;
  // Answered with a bad-certificate alert.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) SSL_set_ex_data(ssl, pinFailureIndex(), const_cast<char*>(check.failureText));
  return 0;
}

// ---- choosing a pair for the peer ----

int keyCurve(EVP_PKEY* key) {
  char name[80] = {};
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof(name), &length) != 1) return NID_undef;
  return OBJ_txt2nid(name);
}

bool isRsaKey(EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  return type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS;
}

// TLS 1.3 binds each ECDSA scheme to one curve.
uint16_t tls13EcdsaScheme(int curve) {
  switch (curve) {
    case NID_X9_62_prime256v1:
      return 0x0403;
    case NID_secp384r1:
      return 0x0503;
    case NID_secp521r1:
      return 0x0603;
    default:
      return 0;
  }
}

// Whether the key can sign the handshake with the signature scheme (its TLS code point).
bool signsWith(EVP_PKEY* key, uint16_t scheme, bool tls13) {
  const unsigned hash = scheme >> 8;
  const unsigned signature = scheme & 0xFF;
  // TLS 1.2's hash and signature pairs: hashes MD5 (1) to SHA-512 (6), RSA (1) or ECDSA (3).
  const bool pairOfTls12 = !tls13 && hash >= 1 && hash <= 6;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return (scheme >= 0x0804 && scheme <= 0x0806) || (pairOfTls12 && signature == 1);
    case EVP_PKEY_RSA_PSS:
      return scheme >= 0x0809 && scheme <= 0x080B;
    case EVP_PKEY_EC:
      if (pairOfTls12) return signature == 3;
      return scheme == tls13EcdsaScheme(keyCurve(key));
    case EVP_PKEY_ED25519:
      return scheme == 0x0807;
    case EVP_PKEY_ED448:
      return scheme == 0x0808;
    default:
      return false;
  }
}

// Whether one of the signature schemes the peer listed suits the key.
bool peerSchemesFit(SSL* ssl, EVP_PKEY* key) {
  const bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
  const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (count <= 0) {
    // A TLS 1.2 peer that lists none takes RSA and ECDSA signatures.
    const int type = EVP_PKEY_get_base_id(key);
    return !tls13 && (type == EVP_PKEY_RSA || type == EVP_PKEY_EC);
  }
  for (int i = 0; i < count; ++i) {
    unsigned char signature = 0;
    unsigned char hash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &signature, &hash);
    if (signsWith(key, static_cast<uint16_t>(hash << 8 | signature), tls13)) return true;
  }
  return false;
}

// Before TLS 1.3 the cipher suite names the server key's kind.
bool offersSuiteFor(SSL* ssl, EVP_PKEY* key) {
  const int auth = isRsaKey(key) ? NID_auth_rsa : NID_auth_ecdsa;
  const STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
  const STACK_OF(SSL_CIPHER)* enabled = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(offered, i);
    if (SSL_CIPHER_get_auth_nid(cipher) != auth) continue;
    for (int j = 0; j < sk_SSL_CIPHER_num(enabled); ++j) {
      if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(enabled, j)) == SSL_CIPHER_get_id(cipher)) {
        return true;
      }
    }
  }
  return false;
}

// Before TLS 1.3 an ECDSA key's curve must be one the client supports.
bool supportsCurveOf(SSL* ssl, EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return true;
  const int count = SSL_get1_groups(ssl, nullptr);
  if (count <= 0) return true;
  std::vector<int> groups(static_cast<size_t>(count));
  SSL_get1_groups(ssl, groups.data());
  return std::find(groups.begin(), groups.end(), keyCurve(key)) != groups.end();
}

bool clientHelloFits(SSL* ssl, const CertificatePair& pair) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name != nullptr &&
      X509_check_host(pair.leaf(), name, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) {
    return false;
  }
  if (!peerSchemesFit(ssl, pair.key())) return false;
  if (SSL_version(ssl) == TLS1_3_VERSION) return true;
  return offersSuiteFor(ssl, pair.key()) && supportsCurveOf(ssl, pair.key());
}

bool usePair(SSL* ssl, const CertificatePair& pair) {
  return SSL_use_cert_and_key(ssl, pair.leaf(), pair.key(), pair.extraChain(), 1) == 1;
}

// Per handshake, the first pair that suits the client's hello, else the first pair.
int chooseServerPair(SSL* ssl, void* arg) {
  const std::vector<CertificatePair>& pairs = static_cast<const Endpoint*>(arg)->pairs;
  const auto fits = std::find_if(pairs.begin(), pairs.end(), [ssl](const CertificatePair& pair) {
    return clientHelloFits(ssl, pair);
  });
  return usePair(ssl, fits != pairs.end() ? *fits : pairs.front()) ? 1 : 0;
}

bool issuerAcceptable(SSL* ssl, const CertificatePair& pair) {
  const STACK_OF(X509_NAME)* authorities = SSL_get0_peer_CA_list(ssl);
  if (sk_X509_NAME_num(authorities) <= 0) return true;
  for (X509* cert : pair.chain()) {
    for (int i = 0; i < sk_X509_NAME_num(authorities); ++i) {
      if (X509_NAME_cmp(X509_get_issuer_name(cert), sk_X509_NAME_value(authorities, i)) == 0) {
        return true;
      }
    }
  }
  return false;
}

// Before TLS 1.3 the request also lists the kinds of key it takes.
bool certificateTypeAcceptable(SSL* ssl, EVP_PKEY* key) {
  const unsigned char* types = nullptr;
  const long count = SSL_get0_certificate_types(ssl, &types);
  if (count <= 0) return true;
  const unsigned char wanted = isRsaKey(key) ? TLS_CT_RSA_SIGN : TLS_CT_ECDSA_SIGN;
  return std::find(types, types + count, wanted) != types + count;
}

// On a certificate request: the first pair that suits it, or none.
int chooseClientPair(SSL* ssl, void* arg) {
  for (const CertificatePair& pair : static_cast<const Endpoint*>(arg)->pairs) {
    if (issuerAcceptable(ssl, pair) && peerSchemesFit(ssl, pair.key()) &&
        certificateTypeAcceptable(ssl, pair.key())) {
      return usePair(ssl, pair) ? 1 : 0;
    }
  }
  return 1;
}

// The first of the server's protocols that the client offers; none when they share none.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void* arg) {
  for (const std::string& protocol : static_cast<const Endpoint*>(arg)->nextProtos) {
    unsigned int at = 0;
    while (at < offeredLength) {
      const unsigned int length = offered[at];
      const unsigned char* name = offered + at + 1;
      if (length > offeredLength - at - 1) break;
      if (length != 0 && length == protocol.size() &&
          std::memcmp(name, protocol.data(), length) == 0) {
        *out = name;
        *outLength = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// ---- server settings ----

enum class ClientAuthMode { kNone, kRequest, kRequireAny, kVerifyIfGiven, kRequireAndVerify };

ClientAuthMode clientAuthMode(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (word == "request") return ClientAuthMode::kRequest;
  if (word == "any") return ClientAuthMode::kRequireAny;
  if (word == "optional") return ClientAuthMode::kVerifyIfGiven;
  if (word == "required") return ClientAuthMode::kRequireAndVerify;
  return ClientAuthMode::kNone;
}

Error configureClientAuth(SSL_CTX* ctx, Endpoint& endpoint, const TCPListen& listen,
                          const std::vector<X509Ptr>& clientCas) {
  const ClientAuthMode mode = clientAuthMode(listen.ClientAuth);
  if (mode == ClientAuthMode::kNone) return {};
  const bool verify =
      mode == ClientAuthMode::kVerifyIfGiven || mode == ClientAuthMode::kRequireAndVerify;
  const bool pinned = listen.ClientVerify == "cert";
  endpoint.check = {.verifyChain = verify,
                    .pinned = pinned,
                    .firstOnly = !verify,
                    .pins = pinned ? pemBodies(listen.CADatas) : std::vector<Bytes>{},
                    .failureText = kClientPinFailure};
  if (!listen.CADatas.empty()) {
    if (Error err = installCaPool(ctx, clientCas, true)) return err;
  } else if (verify && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    // Without the system's roots nothing verifies, which the handshakes then show.
    ERR_clear_error();
  }
  int flags = SSL_VERIFY_PEER;
  // The pinned check fails a client that sends no certificate.
  if (mode == ClientAuthMode::kRequireAny || mode == ClientAuthMode::kRequireAndVerify || pinned) {
    flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_CTX_set_verify(ctx, flags, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, checkPeer, &endpoint);
  return {};
}

Error installServerPairs(SSL_CTX* ctx, Endpoint& endpoint) {
  if (endpoint.pairs.empty()) return Error("no server certificate could be loaded");
  if (endpoint.pairs.size() > 1) {
    SSL_CTX_set_cert_cb(ctx, chooseServerPair, &endpoint);
    return {};
  }
  const CertificatePair& pair = endpoint.pairs.front();
  if (SSL_CTX_use_cert_and_key(ctx, pair.leaf(), pair.key(), pair.extraChain(), 1) != 1) {
    return sslFailure("use server certificate");
  }
  return {};
}

// ---- client settings ----

struct ClientBuild {
  ClientTls settings;
  Warnings warnings;
};

// The system's default roots, loaded once per thread and shared by the client contexts built
// there: loading them takes milliseconds, and a store shared by all threads would be contended.
X509_STORE* systemRoots() {
  thread_local const X509StorePtr roots = [] {
    X509StorePtr store(X509_STORE_new());
    // Missing default files leave an empty store: verification then fails, as it should.
    if (store && X509_STORE_set_default_paths(store.get()) != 1) ERR_clear_error();
    return store;
  }();
  return roots.get();
}

Error configureClient(SSL_CTX* ctx, Endpoint& endpoint, const TCPConnect& connect,
                      const std::vector<X509Ptr>* ownRoots) {
  if (connect.ServerVerify == "skip") {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const bool pinned = connect.ServerVerify == "cert";
    endpoint.check = {.verifyChain = true,
                      .pinned = pinned,
                      .pins = pinned ? pemBodies(connect.CADatas) : std::vector<Bytes>{},
                      .failureText = kServerPinFailure};
    if (ownRoots != nullptr) {
      if (Error err = installCaPool(ctx, *ownRoots, false)) return err;
    } else {
      X509_STORE* roots = systemRoots();
      if (roots == nullptr) return sslFailure("load system root certificates");
      SSL_CTX_set1_cert_store(ctx, roots);
    }
  }
  // With verification skipped the check accepts anything without building a chain at all.
  SSL_CTX_set_cert_verify_callback(ctx, checkPeer, &endpoint);
  if (!endpoint.pairs.empty()) SSL_CTX_set_cert_cb(ctx, chooseClientPair, &endpoint);
  TlsSettings settings;
  // The text passed validation when the tunnel started.
  if (Error err = applyCustom(connect.Custom, settings)) return err;
  return applyToContext(settings, ctx);
}

ClientBuild buildClient(const Tunnel& tunnel) {
  const TCPConnect& connect = tunnel.Connect;
  ClientBuild build;
  build.settings.serverName = connect.ServerName.empty() ? connect.Addr : connect.ServerName;
  auto endpoint = std::make_unique<Endpoint>();
  endpoint->pairs =
      loadPairs(connect.Certs, build.warnings, [&](size_t index, const CertKeyPair&, Error err) {
        return Warning{
            std::move(err), kClientPairWarning, {tunnel.Name(), static_cast<int64_t>(index)}};
      });
  std::vector<X509Ptr> roots;
  const bool ownRoots = !connect.CACerts.empty() && connect.ServerVerify != "skip";
  if (ownRoots) roots = parseCaPool(connect.CADatas, build.warnings);
  Endpoint& configured = *endpoint;
  if (Error err = newContext(TLS_client_method(), std::move(endpoint), build.settings.context)) {
    build.settings.error = std::move(err);
    return build;
  }
  build.settings.error = configureClient(build.settings.context.get(), configured, connect,
                                         ownRoots ? &roots : nullptr);
  return build;
}

void appendField(std::string& key, std::string_view field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

// Everything the client settings are built from, each field length-prefixed.
std::string clientIdentity(const Tunnel& tunnel) {
  const TCPConnect& connect = tunnel.Connect;
  std::string key;
  appendField(key, tunnel.Name());
  appendField(key, connect.Addr);
  appendField(key, connect.ServerName);
  appendField(key, connect.ServerVerify);
  appendField(key, connect.CACerts.empty() ? "" : "ca");
  appendField(key, connect.Custom);
  appendField(key, std::to_string(connect.Certs.size()));
  for (const CertKeyPair& entry : connect.Certs) {
    appendField(key, entry.CertPem);
    appendField(key, entry.KeyPem);
    appendField(key, entry.Passphrase);
  }
  appendField(key, std::to_string(connect.CADatas.size()));
  for (const CertItem& item : connect.CADatas) {
    appendField(key, item.CertFile);
    appendField(key, item.CertPem);
  }
  return key;
}

// What the backend's certificate must carry for a server name, read as the dial reads the
// address: an IP address, whose IPv6 zone only picks the link to dial on, or a host name, whose
// final dot only marks it as absolute.
struct PeerIdentity {
  std::string text;
  bool ipAddress = false;
};

PeerIdentity peerIdentity(const std::string& serverName) {
  unsigned char address[sizeof(in6_addr)];
  if (inet_pton(AF_INET, serverName.c_str(), address) == 1) return {serverName, true};
  const std::string unzoned = serverName.substr(0, serverName.find('%'));
  if (inet_pton(AF_INET6, unzoned.c_str(), address) == 1) return {unzoned, true};
  if (serverName.size() > 1 && serverName.back() == '.') {
    return {serverName.substr(0, serverName.size() - 1), false};
  }
  return {serverName, false};
}

}  // namespace

Error buildServerContext(const Tunnel& tunnel, SslContextPtr& context) {
  context.reset();
  const TCPListen& listen = tunnel.Listen;
  Warnings warnings;
  auto endpoint = std::make_unique<Endpoint>();
  endpoint->pairs =
      loadPairs(listen.Certs, warnings, [](size_t, const CertKeyPair& entry, Error err) {
        return Warning{std::move(err), kServerPairWarning, {entry.CertFile}};
      });
  std::vector<X509Ptr> clientCas;
  if (!listen.CADatas.empty()) clientCas = parseCaPool(listen.CADatas, warnings);
  reportAll(warnings);

  Endpoint& configured = *endpoint;
  SslContextPtr ctx;
  if (Error err = newContext(TLS_server_method(), std::move(endpoint), ctx)) return err;
  // Sessions then resume; without it a resuming client of a verifying server is refused.
  static constexpr unsigned char kSessionContext[] = "quorvelin";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof(kSessionContext) - 1);
  if (Error err = configureClientAuth(ctx.get(), configured, listen, clientCas)) return err;

  TlsSettings settings;
  CheckError(applyCustom(listen.Custom, settings), true, 2, optMono,
             "Tunnel %s listen settings is invalid.", {tunnel.Name()});
  if (Error err = applyToContext(settings, ctx.get())) return err;
  if (!settings.NextProtos.empty()) {
    configured.nextProtos = settings.NextProtos;
    SSL_CTX_set_alpn_select_cb(ctx.get(), selectProtocol, &configured);
  }
  if (Error err = installServerPairs(ctx.get(), configured)) return err;
  context = std::move(ctx);
  return {};
}

ClientTls buildClientSettings(const Tunnel& tunnel) {
  // Building a context costs a fraction of a millisecond, so each worker thread keeps one per
  // tunnel. The warnings are reported again on every call, as a fresh build would.
  thread_local std::unordered_map<std::string, ClientBuild> cache;
  std::string key = clientIdentity(tunnel);
  auto found = cache.find(key);
  if (found == cache.end()) {
    ClientBuild build = buildClient(tunnel);
    reportAll(build.warnings);
    // A failed build is not kept: the library's own failures may pass.
    if (build.settings.error) return build.settings;
    found = cache.emplace(std::move(key), std::move(build)).first;
    return found->second.settings;
  }
  reportAll(found->second.warnings);
  return found->second.settings;
}

Error prepareClientSsl(SSL* ssl, const ClientTls& settings) {
  if (settings.error) return settings.error;
  if (ssl == nullptr) return Error("no TLS connection to prepare");
  if (settings.serverName.find('\0') != std::string::npos) return Error("invalid server name");
  const auto [name, ipAddress] = peerIdentity(settings.serverName);
  if (!name.empty() && !ipAddress && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return sslFailure("set server name");
  }
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return {};
  // An empty name would leave the certificate's names unchecked.
  if (name.empty()) return Error("no server name to check the backend certificate against");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ipAddress) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return sslFailure("set server address");
    }
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) {
    return sslFailure("set server name");
  }
  return {};
}

Error peerVerifyError(const SSL* ssl) {
  if (ssl == nullptr) return {};
  if (const auto* text = static_cast<const char*>(SSL_get_ex_data(ssl, pinFailureIndex()))) {
    return Error(text);
  }
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return {};
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return Error(Sprintf("certificate verify failed: %s",
                       {std::string(X509_verify_cert_error_string(result))}));
}

}  // namespace quorvelin
