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

// Whether a side's records start small: the switch of its custom text, already validated.
bool dynamicRecordSizing(std::string_view custom) {
  TlsSettings settings;
  const Error ignored = applyCustom(custom, settings);
  (void)ignored;
  return !settings.DynamicRecordSizingDisabled;
}

// The connect side's settings, for each worker; their warnings are written once. Settings that
// cannot make a connection fail every dial with their error.
void buildClientTls(TunnelShare& share) {
  share.clientSettings.resize(contextCopies());
  for (size_t worker = 0; worker < share.clientSettings.size(); ++worker) {
    const LibraryScope library(workerLibrary(worker));
    share.clientSettings[worker] = buildClientSettings(share.tunnel, worker == 0);
  }
}

// The listen side's contexts, for each worker, and its handshake limits.
Error prepareServerTls(TunnelShare& share) {
  const Tunnel& tunnel = share.tunnel;
  CheckError(checkListenWords(tunnel.Listen), true, 2, optMono,
             "Tunnel %s listen settings is invalid.", {share.name});
  // Each worker's copy of the context is built in its library context; they share one store of
  // sessions.
  const auto sessions = std::make_shared<ServerSessions>();
  share.serverContexts.resize(contextCopies());
  for (size_t worker = 0; worker < share.serverContexts.size(); ++worker) {
    const LibraryScope library(workerLibrary(worker));
    if (Error err = buildServerContext(tunnel, worker == 0, share.serverContexts[worker])) {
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
  share.serverDynamicRecords = dynamicRecordSizing(tunnel.Listen.Custom);
  return {};
}

}  // namespace

Error prepareTls(TunnelShare& share) {
  const Tunnel& tunnel = share.tunnel;
  if (tunnel.Connect.ConnectTLS) {
    CheckError(checkConnectWords(tunnel.Connect), true, 2, optMono,
               "Tunnel %s connect settings is invalid.", {share.name});
    TlsSettings scratch;
    CheckError(applyCustom(tunnel.Connect.Custom, scratch), true, 2, optMono,
               "Tunnel %s connect settings is invalid.", {share.name});
    share.clientDynamicRecords = !scratch.DynamicRecordSizingDisabled;
    if (!scratch.SessionTicketsDisabled)
      share.backendSessions = std::make_unique<BackendSessions>();
  }
  if (!tunnel.Listen.Certs.empty()) {
    if (Error err = prepareServerTls(share)) return err;
  }
  if (tunnel.Connect.ConnectTLS) buildClientTls(share);
  return {};
}

}  // namespace quorvelin
