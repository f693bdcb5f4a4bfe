#pragma once

// A tunnel's plan: what every connection of a tunnel shares, set up once when the tunnel starts.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/warning_limit.h"
#include "config/config.h"
#include "proxy/networks.h"
#include "tls/backend_sessions.h"
#include "tls/client_settings.h"
#include "tls/context.h"
#include "tunnel/connection_gate.h"
#include "tunnel/handshake_ceiling.h"
#include "tunnel/proxy_accept.h"

namespace quorvelin {

// The open-files limit the daemon raised its own to, which sizes the default ceilings.
extern size_t descriptorsInForce;

// What every connection of a tunnel shares: the record, read-only from the start, and the
// server contexts of a TLS listener, built once for each worker's library context.
struct TunnelShare {
  Tunnel tunnel;
  size_t index = 0;  // in the configuration's list
  std::string name;
  // Indexed by worker; one where the workers share the default library context.
  std::vector<SslContextPtr> serverContexts;
  // The TLS connect side's settings, likewise by worker; none for a plain connect side.
  std::vector<ClientTls> clientSettings;
  // The client's whole handshake, from the accept; zero for none.
  std::chrono::seconds handshakeLimit{0};
  // Reaching the backend, and a relay with nothing moving; zero for none.
  std::chrono::seconds dialLimit{0};
  std::chrono::seconds idleLimit{0};
  // The unfinished handshakes of a TLS listener; none for a plain one.
  std::unique_ptr<HandshakeCeiling> handshakes;
  // The tunnel's connection limit; none without one.
  std::shared_ptr<ConnectionGate> gate;
  // The sources whose PROXY protocol headers the listener reads; none when it reads none.
  std::vector<proxy::Network> proxySources;
  std::unique_ptr<RefusalWarnings> refusals;
  // Per connection, a fault could otherwise write a warning for every client.
  std::unique_ptr<WarningLimit> clientWarnings;
  std::unique_ptr<WarningLimit> dialWarnings;
  // Whether a client certificate the listener accepts has been checked, for the backend's header.
  bool clientCertificatesChecked = false;
  bool logConnections = false;
  bool metrics = false;
  bool serverDynamicRecords = true;
  bool clientDynamicRecords = true;
  // The backend's last TLS session, for the next dial; none where the connect side keeps none.
  std::unique_ptr<BackendSessions> backendSessions;
};

// The TLS settings a tunnel checks or builds before it listens; an invalid custom text ends the
// process, a listen side without a usable pair is an error.
Error prepareTls(TunnelShare& share);

}  // namespace quorvelin
