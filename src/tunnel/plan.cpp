#include "tunnel/plan.h"

#include <string_view>

#include "base/console.h"
#include "base/options.h"
#include "config/tls_words.h"
#include "tls/custom_settings.h"
#include "tls/server_context.h"
#include "tls/server_sessions.h"
#include "tls/settings.h"
#include "tls/worker_libraries.h"

namespace quorvelin {

size_t descriptorsInForce = 1024;

namespace {

// The connect side's settings, for each worker; their warnings are written once. Settings that
// cannot make a connection fail every dial with their error.
void buildClientTls(TunnelShare& share, const TlsSettings& custom) {
  share.clientSettings.resize(contextCopies());
  for (size_t worker = 0; worker < share.clientSettings.size(); ++worker) {
    const LibraryScope library(workerLibrary(worker));
    share.clientSettings[worker] = buildClientSettings(share.tunnel, custom, worker == 0);
  }
}

// The listen side's contexts, for each worker, and its handshake limits.
Error prepareServerTls(TunnelShare& share) {
  const Tunnel& tunnel = share.tunnel;
  CheckError(checkListenWords(tunnel.Listen), true, 2, optMono,
             "Tunnel %s listen settings is invalid.", {share.name});
  // Parsed once, and refused only after the first copy has warned of its pairs and CA files,
  // which a start has always named first.
  TlsSettings custom;
  const Error refused = applyCustom(tunnel.Listen.Custom, custom);
  // Each worker's copy of the context is built in its library context; they share one store of
  // sessions.
  const auto sessions = std::make_shared<ServerSessions>();
  share.serverContexts.resize(contextCopies());
  for (size_t worker = 0; worker < share.serverContexts.size(); ++worker) {
    const LibraryScope library(workerLibrary(worker));
    const Error err = buildServerContext(tunnel, custom, worker == 0, share.serverContexts[worker]);
    if (worker == 0) {
      CheckError(refused, true, 2, optMono, "Tunnel %s listen settings is invalid.", {share.name});
    }
    if (err) {
      share.serverContexts.clear();
      return err;
    }
    ServerSessions::serve(share.serverContexts[worker].get(), sessions);
  }
  share.handshakeLimit =
      std::chrono::seconds(tunnel.Listen.HandshakeTimeout.valueOr(kDefaultHandshakeSeconds));
  share.handshakes = std::make_unique<HandshakeCeiling>(
      tunnel.Listen.MaxHandshakes.present ? static_cast<size_t>(tunnel.Listen.MaxHandshakes.value)
                                          : defaultHandshakeCeiling(descriptorsInForce));
  share.clientCertificatesChecked = checksClientCertificates(tunnel.Listen);
  share.serverDynamicRecords = !custom.DynamicRecordSizingDisabled;
  return {};
}

}  // namespace

Error prepareTls(TunnelShare& share) {
  const Tunnel& tunnel = share.tunnel;
  TlsSettings connectCustom;
  if (tunnel.Connect.ConnectTLS) {
    CheckError(checkConnectWords(tunnel.Connect), true, 2, optMono,
               "Tunnel %s connect settings is invalid.", {share.name});
    // Parsed once, for every worker's copy of the settings.
    CheckError(applyCustom(tunnel.Connect.Custom, connectCustom), true, 2, optMono,
               "Tunnel %s connect settings is invalid.", {share.name});
    share.clientDynamicRecords = !connectCustom.DynamicRecordSizingDisabled;
    if (!connectCustom.SessionTicketsDisabled)
      share.backendSessions = std::make_unique<BackendSessions>();
  }
  if (!tunnel.Listen.Certs.empty()) {
    if (Error err = prepareServerTls(share)) return err;
  }
  if (tunnel.Connect.ConnectTLS) buildClientTls(share, connectCustom);
  return {};
}

}  // namespace quorvelin
