#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvelin {

// A list that remembers whether the input held it (even empty), so that the writer gives [] for
// a list that was written and null for one that was absent or null.
template <typename T>
struct List {
  std::vector<T> items;
  bool present = false;

  bool empty() const { return items.empty(); }
  size_t size() const { return items.size(); }
  auto begin() { return items.begin(); }
  auto end() { return items.end(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  T& operator[](size_t i) { return items[i]; }
  const T& operator[](size_t i) const { return items[i]; }
  void push_back(T item) {
    items.push_back(std::move(item));
    present = true;
  }
};

// A setting that a configuration may leave out: written and shown only where the file sets it,
// so that a configuration without it reads, hands off and displays as it always has.
template <typename T>
struct Setting {
  T value{};
  bool present = false;

  T valueOr(T fallback) const { return present ? value : fallback; }
};

// The run-time view of the configuration: the configuration file's format and the hand-off
// file's. Fields are visited in declaration order, which is also the order they are written in.
struct CertKeyPair {
  std::string CertFile;
  std::string KeyFile;
  std::string CertPem;
  std::string KeyPem;
  std::string Passphrase;
  // Where the pass phrase is kept instead of in the configuration: a file of root's alone, or a
  // credential of the service manager ($CREDENTIALS_DIRECTORY).
  Setting<std::string> PassphraseFile;
  Setting<std::string> PassphraseCredential;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("cert", self.CertFile);
    visit("key", self.KeyFile);
    visit("cert_pem", self.CertPem);
    visit("key_pem", self.KeyPem);
    visit("passphrase", self.Passphrase);
    visit("passphrase-file", self.PassphraseFile);
    visit("passphrase-credential", self.PassphraseCredential);
  }
};

struct CertItem {
  std::string CertFile;
  std::string CertPem;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("cert", self.CertFile);
    visit("cert_pem", self.CertPem);
  }
};

struct TCPListen {
  std::string Addr;
  int32_t Port = 0;
  List<CertKeyPair> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  List<CertItem> CADatas;
  std::string Custom;
  // Seconds from the accept to the end of a TLS client's handshake; 0 sets no limit.
  Setting<int32_t> HandshakeTimeout;
  // The most unfinished TLS handshakes at once; absent: sized from the descriptor limit.
  Setting<int32_t> MaxHandshakes;
  // The address blocks whose connections start with a PROXY protocol header, which gives the
  // client's address; with them, no other source is served.
  Setting<List<std::string>> ProxyProtocolFrom;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("address", self.Addr);
    visit("port", self.Port);
    visit("certs", self.Certs);
    visit("client-auth", self.ClientAuth);
    visit("client-verify", self.ClientVerify);
    visit("ca", self.CACerts);
    visit("ca_pem", self.CADatas);
    visit("custom", self.Custom);
    visit("handshake-timeout", self.HandshakeTimeout);
    visit("max-handshakes", self.MaxHandshakes);
    visit("proxy-protocol-from", self.ProxyProtocolFrom);
  }
};

struct TCPConnect {
  std::string Addr;
  int32_t Port = 0;
  int32_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  List<CertKeyPair> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  List<CertItem> CADatas;
  std::string Custom;
  // The PROXY protocol version whose header starts each dialled connection; 0 or absent: none.
  Setting<int32_t> ProxyProtocol;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("address", self.Addr);
    visit("port", self.Port);
    visit("timeout", self.Timeout);
    visit("tls", self.ConnectTLS);
    visit("server-name", self.ServerName);
    visit("certs", self.Certs);
    visit("server-verify", self.ServerVerify);
    visit("ca", self.CACerts);
    visit("ca_pem", self.CADatas);
    visit("custom", self.Custom);
    visit("proxy-protocol", self.ProxyProtocol);
  }
};

struct Tunnel {
  TCPListen Listen;
  TCPConnect Connect;
  // Seconds without a byte moving either way after which a relay is closed; 0 or absent: none.
  Setting<int32_t> IdleTimeout;
  // The most connections the tunnel holds at once; 0 or absent: no limit.
  Setting<int32_t> MaxConnections;
  // A line per connection when it ends; absent: as the top level says.
  Setting<bool> LogConnections;

  // The label messages carry: "<listen-addr:port -> connect-addr:port>".
  std::string Name() const;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("listen", self.Listen);
    visit("connect", self.Connect);
    visit("idle-timeout", self.IdleTimeout);
    visit("max-connections", self.MaxConnections);
    visit("log-connections", self.LogConnections);
  }
};

// How long a TLS client may take from the accept to the end of its handshake, in seconds, when
// the configuration does not say: nginx's ssl_handshake_timeout.
inline constexpr int32_t kDefaultHandshakeSeconds = 60;

// How long a daemon process that a reload replaced goes on relaying its open connections, in
// seconds, when the configuration does not say.
inline constexpr int32_t kDefaultDrainSeconds = 300;

struct Config {
  std::string User;
  std::string Group;
  List<Tunnel> Tunnels;
  Setting<int32_t> DrainTimeout;
  // Seconds that SIGTERM lets open connections finish after the listeners close; 0: none.
  Setting<int32_t> StopDrain;
  // The file of TLS session ticket keys, and its text, filled by the starting process.
  Setting<std::string> TicketKeyFile;
  Setting<std::string> TicketKeys;
  // A line per connection of every tunnel that does not say otherwise.
  Setting<bool> LogConnections;
  // "host:port" of the Prometheus metrics endpoint; absent or empty: none.
  Setting<std::string> Metrics;

  // The keys of the file last read that match no field and are ignored. Not part of the JSON.
  struct IgnoredKey {
    std::string path;   // "tunnels[0].listen.cert"
    std::string place;  // " (line 3 of file …)", or empty where the text shows no line
  };
  std::vector<IgnoredKey> IgnoredKeys;

  // Reads one configuration file (preprocessed, then decoded) into this record.
  Error ReadConfigFile(const std::string& path);
  // The record as JSON indented by four spaces; the "%+v" form when it cannot be encoded.
  std::string String() const;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("user", self.User);
    visit("group", self.Group);
    visit("tunnels", self.Tunnels);
    visit("drain-timeout", self.DrainTimeout);
    visit("stop-drain", self.StopDrain);
    visit("ticket-key-file", self.TicketKeyFile);
    visit("ticket_keys", self.TicketKeys);
    visit("log-connections", self.LogConnections);
    visit("metrics", self.Metrics);
  }
};

// Wipes the key texts and pass phrases of every pair once the TLS contexts hold the keys. The
// pairs stay, so that a side still tells whether it speaks TLS.
void forgetKeys(Tunnel& tunnel);
void forgetKeys(Config& config);

// The file view for the configuration display: the same keys without the loaded PEM data.
struct ShownCertKeyPair {
  std::string CertFile;
  std::string KeyFile;
  std::string Passphrase;
  Setting<std::string> PassphraseFile;
  Setting<std::string> PassphraseCredential;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("cert", self.CertFile);
    visit("key", self.KeyFile);
    visit("passphrase", self.Passphrase);
    visit("passphrase-file", self.PassphraseFile);
    visit("passphrase-credential", self.PassphraseCredential);
  }
};

struct ShownTCPListen {
  std::string Addr;
  int32_t Port = 0;
  List<ShownCertKeyPair> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  std::string Custom;
  Setting<int32_t> HandshakeTimeout;
  // The most unfinished TLS handshakes at once; absent: sized from the descriptor limit.
  Setting<int32_t> MaxHandshakes;
  Setting<List<std::string>> ProxyProtocolFrom;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("address", self.Addr);
    visit("port", self.Port);
    visit("certs", self.Certs);
    visit("client-auth", self.ClientAuth);
    visit("client-verify", self.ClientVerify);
    visit("ca", self.CACerts);
    visit("custom", self.Custom);
    visit("handshake-timeout", self.HandshakeTimeout);
    visit("max-handshakes", self.MaxHandshakes);
    visit("proxy-protocol-from", self.ProxyProtocolFrom);
  }
};

struct ShownTCPConnect {
  std::string Addr;
  int32_t Port = 0;
  int32_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  List<ShownCertKeyPair> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  std::string Custom;
  Setting<int32_t> ProxyProtocol;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("address", self.Addr);
    visit("port", self.Port);
    visit("timeout", self.Timeout);
    visit("tls", self.ConnectTLS);
    visit("server-name", self.ServerName);
    visit("certs", self.Certs);
    visit("server-verify", self.ServerVerify);
    visit("ca", self.CACerts);
    visit("custom", self.Custom);
    visit("proxy-protocol", self.ProxyProtocol);
  }
};

struct ShownTunnel {
  ShownTCPListen Listen;
  ShownTCPConnect Connect;
  Setting<int32_t> IdleTimeout;
  Setting<int32_t> MaxConnections;
  Setting<bool> LogConnections;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("listen", self.Listen);
    visit("connect", self.Connect);
    visit("idle-timeout", self.IdleTimeout);
    visit("max-connections", self.MaxConnections);
    visit("log-connections", self.LogConnections);
  }
};

struct ShownConfig {
  std::string User;
  std::string Group;
  List<ShownTunnel> Tunnels;
  Setting<int32_t> DrainTimeout;
  Setting<int32_t> StopDrain;
  Setting<std::string> TicketKeyFile;
  Setting<bool> LogConnections;
  Setting<std::string> Metrics;

  template <typename Self, typename Visit>
  static void visitFields(Self& self, Visit&& visit) {
    visit("user", self.User);
    visit("group", self.Group);
    visit("tunnels", self.Tunnels);
    visit("drain-timeout", self.DrainTimeout);
    visit("stop-drain", self.StopDrain);
    visit("ticket-key-file", self.TicketKeyFile);
    visit("log-connections", self.LogConnections);
    visit("metrics", self.Metrics);
  }
};

// The process-wide configuration, the text of --config, and the file actually read (the base of
// relative certificate, key and CA file names).
extern Config globalConfig;
extern std::string configFile;

// Revision keyword of the configuration module.
extern const std::string_view configRevision;

}  // namespace quorvelin
