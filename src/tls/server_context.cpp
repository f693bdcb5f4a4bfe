/*
 * Turns a tunnel's listen side into a ready SSL_CTX. buildServerContext decodes the certificate
 * pairs and client CAs, hands an Endpoint to the new context, then applies client authentication,
 * the custom settings, ticket keys, protocol selection and the server pairs. The library's
 * callbacks receive that Endpoint by address, so it has to live as long as the context. The first
 * step that fails ends the build, and the caller's context stays empty.
 */
#include "tls/server_context.h"

#include <openssl/err.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/tls_words.h"
#include "tls/alpn.h"
#include "tls/ca_pool.h"
#include "tls/library_errors.h"
#include "tls/load_pairs.h"
#include "tls/peer_check.h"
#include "tls/server_pair.h"
#include "tls/settings.h"
#include "tls/ticket_keys.h"
#include "tls/warnings.h"

namespace quorvelin {

namespace {

constexpr char kServerPairWarning[] = "Failed to load server certificate: %s.";
// PeerCheck keeps only a pointer to this text, so it needs static storage.
constexpr char kClientPinFailure[] = "Failed to verify client certificate";

}  // namespace

// Words that do not parse count as no check. For example, requireAny with the standard word gives
// false, since any certificate passes; requireAny with pinned gives true; none gives false even
// with pinned.
bool checksClientCertificates(const TCPListen& listen) {
  ClientAuthMode mode = ClientAuthMode::none;
  PeerVerify verifyWord = PeerVerify::standard;
  if (parseClientAuth(listen.ClientAuth, mode) ||
      parseClientVerify(listen.ClientVerify, verifyWord)) {
    return false;
  }
  if (mode == ClientAuthMode::none) return false;
  return mode == ClientAuthMode::verifyIfGiven || mode == ClientAuthMode::requireAndVerify ||
         verifyWord == PeerVerify::pinned;
}

namespace {

Error configureClientAuth(SSL_CTX* ctx, Endpoint& endpoint, const TCPListen& listen,
                          const std::vector<X509Ptr>& clientCas) {
  ClientAuthMode mode = ClientAuthMode::none;
  PeerVerify verifyWord = PeerVerify::standard;
  if (Error err = parseClientAuth(listen.ClientAuth, mode)) return err;
  if (Error err = parseClientVerify(listen.ClientVerify, verifyWord)) return err;
  if (mode == ClientAuthMode::none) return {};
  const bool verify =
      mode == ClientAuthMode::verifyIfGiven || mode == ClientAuthMode::requireAndVerify;
  const bool pinned = verifyWord == PeerVerify::pinned;
  // With requireAny and pinned, verifyChain is false and firstOnly true, so a pinned CA that a
  // client merely appends to its own leaf does not let it in.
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
  // Pinning tightens verifyIfGiven: alone it admits a client without a certificate, with pinned it
  // does not.
  int flags = SSL_VERIFY_PEER;
  // The pinned check fails a client that sends no certificate.
  if (mode == ClientAuthMode::requireAny || mode == ClientAuthMode::requireAndVerify || pinned) {
    flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_CTX_set_verify(ctx, flags, nullptr);
  // Needed even for a mode that only asks for a certificate: the library's own verification would
  // otherwise run under SSL_VERIFY_PEER and refuse one it cannot chain, where checkPeer returns 1.
  SSL_CTX_set_cert_verify_callback(ctx, checkPeer, &endpoint);
  return {};
}

Error installServerPairs(SSL_CTX* ctx, Endpoint& endpoint) {
  if (endpoint.pairs.empty()) return Error("no server certificate could be loaded");
  // A single pair is fixed in the context below; with more, the choice waits for the client's
  // hello.
  if (endpoint.pairs.size() > 1) {
    SSL_CTX_set_client_hello_cb(ctx, chooseServerPair, &endpoint);
    return {};
  }
  const CertificatePair& pair = endpoint.pairs.front();
  if (SSL_CTX_use_cert_and_key(ctx, pair.leaf(), pair.key(), pair.extraChain(), 1) != 1) {
    return sslFailure("use server certificate");
  }
  return {};
}

}  // namespace

Error buildServerContext(const Tunnel& tunnel, const TlsSettings& custom, bool reportWarnings,
                         SslContextPtr& context) {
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
  // Reported before any step can return an error, so that when no pair loads, the reason for each
  // comes ahead of the general failure.
  if (reportWarnings) reportAll(warnings);

  // The reference stays valid after the move below, which passes on ownership but leaves the
  // object where it is.
  Endpoint& configured = *endpoint;
  SslContextPtr ctx;
  if (Error err = newContext(TLS_server_method(), std::move(endpoint), ctx)) return err;
  // Sessions then resume; without it a resuming client of a verifying server is refused. With
  // several pairs each handshake sets the context of the pair it chooses.
  const std::string sessionContext = pairSessionContext(0);
  SSL_CTX_set_session_id_context(ctx.get(),
                                 reinterpret_cast<const unsigned char*>(sessionContext.data()),
                                 static_cast<unsigned int>(sessionContext.size()));
  if (Error err = configureClientAuth(ctx.get(), configured, listen, clientCas)) return err;

  if (Error err = applyToContext(custom, ctx.get())) return err;
  if (!custom.SessionTicketsDisabled) installTicketKeys(ctx.get());
  // applyToContext skips the protocols for a server, which selects from the client's offer instead
  // of sending a list. The callback reads them from the Endpoint, hence the copy.
  if (!custom.NextProtos.empty()) {
    configured.nextProtos = custom.NextProtos;
    SSL_CTX_set_alpn_select_cb(ctx.get(), selectProtocol, &configured);
  }
  if (Error err = installServerPairs(ctx.get(), configured)) return err;
  // Handed over only when every step has succeeded, so a caller never sees a half-configured
  // context.
  context = std::move(ctx);
  return {};
}

}  // namespace quorvelin
