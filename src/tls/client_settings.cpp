#include "tls/client_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "config/tls_words.h"
#include "tls/backend_sessions.h"
#include "tls/ca_pool.h"
#include "tls/client_pair.h"
#include "tls/library_errors.h"
#include "tls/load_pairs.h"
#include "tls/peer_check.h"
#include "tls/settings.h"
#include "tls/warnings.h"
#include "tls/worker_libraries.h"

namespace quorvelin {

namespace {

constexpr char kClientPairWarning[] = "Failed to load client certificate and private key: %s - %d.";
constexpr char kServerPinFailure[] = "Failed to verify server certificate";

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

struct ClientBuild {
  ClientTls settings;
  Warnings warnings;
};

X509StorePtr loadSystemRoots() {
  X509StorePtr store(X509_STORE_new());
  // Missing default files leave an empty store: verification then fails, as it should.
  if (store && X509_STORE_set_default_paths(store.get()) != 1) ERR_clear_error();
  return store;
}

// Whether the library context lives as long as the process: the default one, or a worker's.
bool lastsForTheProcess(OSSL_LIB_CTX* library) {
  if (library == OSSL_LIB_CTX_get0_global_default()) return true;
  for (size_t worker = 0; worker < contextCopies(); ++worker) {
    if (workerLibrary(worker) == library) return true;
  }
  return false;
}

// The system's default roots. Loading them parses the whole bundle, tens of milliseconds: once
// per worker, a TLS connect side took half a second to start on 15 cores. So the library
// contexts that live as long as the process (the default one and the workers') share one store,
// loaded once; any other context loads them afresh, since a store kept past its context would
// outlive what it was made with.
X509StorePtr systemRoots() {
  // With no context named, the library names the calling thread's default one.
  if (!lastsForTheProcess(OSSL_LIB_CTX_set0_default(nullptr))) return loadSystemRoots();
  static const X509StorePtr shared = [] {
    const LibraryScope library(OSSL_LIB_CTX_get0_global_default());
    return loadSystemRoots();
  }();
  if (!shared || X509_STORE_up_ref(shared.get()) != 1) return nullptr;
  return X509StorePtr(shared.get());
}

Error configureClient(SSL_CTX* ctx, Endpoint& endpoint, const TCPConnect& connect,
                      const TlsSettings& custom, const std::vector<X509Ptr>* ownRoots) {
  PeerVerify verify = PeerVerify::standard;
  if (Error err = parseServerVerify(connect.ServerVerify, verify)) return err;
  if (verify == PeerVerify::skip) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const bool pinned = verify == PeerVerify::pinned;
    endpoint.check = {.verifyChain = true,
                      .pinned = pinned,
                      .pins = pinned ? pemBodies(connect.CADatas) : std::vector<Bytes>{},
                      .failureText = kServerPinFailure};
    if (ownRoots != nullptr) {
      if (Error err = installCaPool(ctx, *ownRoots, false)) return err;
    } else {
      const X509StorePtr roots = systemRoots();
      if (!roots) return sslFailure("load system root certificates");
      SSL_CTX_set1_cert_store(ctx, roots.get());
    }
  }
  // With verification skipped the check accepts anything without building a chain at all.
  SSL_CTX_set_cert_verify_callback(ctx, checkPeer, &endpoint);
  if (!endpoint.pairs.empty()) SSL_CTX_set_cert_cb(ctx, chooseClientPair, &endpoint);
  if (!custom.SessionTicketsDisabled) BackendSessions::keepSessionsOf(ctx);
  return applyToContext(custom, ctx);
}

ClientBuild buildClient(const Tunnel& tunnel, const TlsSettings& custom) {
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
  PeerVerify verify = PeerVerify::standard;
  const Error refused = parseServerVerify(connect.ServerVerify, verify);
  // A refused word fails the settings below; its CA files need not be parsed for that.
  const bool ownRoots = !refused && !connect.CACerts.empty() && verify != PeerVerify::skip;
  if (ownRoots) roots = parseCaPool(connect.CADatas, build.warnings);
  Endpoint& configured = *endpoint;
  if (Error err = newContext(TLS_client_method(), std::move(endpoint), build.settings.context)) {
    build.settings.error = std::move(err);
    return build;
  }
  build.settings.error = configureClient(build.settings.context.get(), configured, connect, custom,
                                         ownRoots ? &roots : nullptr);
  return build;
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

ClientTls buildClientSettings(const Tunnel& tunnel, const TlsSettings& custom, bool warn) {
  ClientBuild build = buildClient(tunnel, custom);
  if (warn) reportAll(build.warnings);
  return std::move(build.settings);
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

}  // namespace quorvelin
