#include "tls/settings.h"

#include <openssl/err.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "base/format.h"
#include "tls/library_errors.h"

namespace quorvelin {

namespace {

// For TLS 1.2, forward-secret key exchange only: AEAD suites first, CBC with SHA-1 last, for old
// peers. The TLS 1.3 suites are all forward-secret AEAD ones already.
constexpr char kDefaultSuites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

// TLS 1.3 suites by the cost of the whole handshake, as Go orders them: AES-128-GCM hashes its
// key schedule with SHA-256, half the work of AES-256-GCM's SHA-384. Where the processor has no
// AES instructions, ChaCha20-Poly1305 is faster than either and comes first.
constexpr char kTls13WithAes[] =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr char kTls13WithoutAes[] =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

bool processorHasAes() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  return (::getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return false;
#endif
}

// Without a lowest version, TLS 1.2 is the lowest; a highest version below it, set alone, keeps
// the library's lowest, so that the versions it asks for remain.
uint16_t lowestVersion(const TlsSettings& settings) {
  if (settings.MinVersion != 0) return settings.MinVersion;
  if (settings.MaxVersion != 0 && settings.MaxVersion < TLS1_2_VERSION) return 0;
  return TLS1_2_VERSION;
}

Error applyVersions(const TlsSettings& settings, SSL_CTX* ctx) {
  const uint16_t lowest = lowestVersion(settings);
  if (lowest != 0 && SSL_CTX_set_min_proto_version(ctx, lowest) != 1) {
    return sslFailure(Sprintf("set lowest TLS version %d", {int64_t{lowest}}));
  }
  if (settings.MaxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, settings.MaxVersion) != 1) {
    return sslFailure(Sprintf("set highest TLS version %d", {int64_t{settings.MaxVersion}}));
  }
  return {};
}

bool isTls13Suite(const SSL_CIPHER* cipher) { return SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any; }

void appendName(std::string& list, const char* name) {
  if (!list.empty()) list += ':';
  list += name;
}

// The library's names of the chosen suites, for its two lists.
struct SuiteNames {
  std::string tls13;
  std::string legacy;
  // A suite for TLS 1.2 and older was chosen, even if the library has none of them.
  bool legacyChosen = false;
};

Error findSuiteNames(const std::vector<uint16_t>& ids, SSL_CTX* ctx, SuiteNames& names) {
  // SSL_CIPHER_find knows every suite the library has, not only the ones enabled in ctx.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
  if (!ssl) return sslFailure("create TLS connection");
  for (const uint16_t id : ids) {
    const unsigned char wire[2] = {static_cast<unsigned char>(id >> 8),
                                   static_cast<unsigned char>(id & 0xFF)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl.get(), wire);
    if (cipher != nullptr && isTls13Suite(cipher)) {
      appendName(names.tls13, SSL_CIPHER_get_name(cipher));
      continue;
    }
    names.legacyChosen = true;
    if (cipher != nullptr) appendName(names.legacy, SSL_CIPHER_get_name(cipher));
  }
  return {};
}

bool offersLegacySuite(SSL_CTX* ctx) {
  const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    if (!isTls13Suite(sk_SSL_CIPHER_value(ciphers, i))) return true;
  }
  return false;
}

Error applyCipherSuites(const std::vector<uint16_t>& ids, SSL_CTX* ctx) {
  SuiteNames names;
  if (!ids.empty()) {
    if (Error err = findSuiteNames(ids, ctx, names)) return err;
  }
  static const bool aes = processorHasAes();
  // The TLS 1.3 suites that the custom text names, in its order, else ours.
  const std::string tls13 =
      names.tls13.empty() ? (aes ? kTls13WithAes : kTls13WithoutAes) : names.tls13;
  if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return sslFailure("set TLS 1.3 cipher suites");
  }
  if (ids.empty()) {
    if (SSL_CTX_set_cipher_list(ctx, kDefaultSuites) != 1) return sslFailure("set cipher suites");
    return {};
  }
  if (!names.legacyChosen || SSL_CTX_set_cipher_list(ctx, names.legacy.c_str()) == 1) return {};
  // When none of the suites is usable the library reports "no cipher match" but has installed
  // the empty list, leaving TLS 1.2 and older without a suite as asked. Only a list that was
  // kept is a failure: it would offer suites nobody chose.
  if (offersLegacySuite(ctx)) return sslFailure("set cipher suites");
  ERR_clear_error();
  return {};
}

// The library's name of a named group the custom settings can name; null for any other.
const char* groupName(uint16_t groupId) {
  switch (groupId) {
    case 23:
      return "P-256";
    case 24:
      return "P-384";
    case 25:
      return "P-521";
    case 29:
      return "X25519";
    case kX25519MLKEM768:
      return "X25519MLKEM768";
    default:
      return nullptr;
  }
}

// With no curve preferences, Go's order, as far as the library has the groups: the hybrid
// post-quantum one, X25519, then the NIST curves. Set here rather than left to the library's
// configuration file, which may order them otherwise. With the hybrid group a client sends key
// shares for it and for X25519, and a server prefers it (OpenSSL 3.5's "/" and "*").
const std::string& defaultGroups() {
  static const std::string list = [] {
    std::string classical;
    for (const uint16_t id : {29, 23, 24, 25}) {
      if (!libraryHasGroup(id)) continue;
      if (!classical.empty()) classical += ':';
      classical += groupName(id);
    }
    if (!libraryHasGroup(kX25519MLKEM768)) return classical;
    if (!libraryHasGroup(29)) return groupName(kX25519MLKEM768) + (":" + classical);
    return "*" + std::string(groupName(kX25519MLKEM768)) + "/*" + classical;
  }();
  return list;
}

Error applyCurves(const std::vector<uint16_t>& groupIds, SSL_CTX* ctx) {
  if (groupIds.empty()) {
    if (SSL_CTX_set1_groups_list(ctx, defaultGroups().c_str()) != 1) {
      return sslFailure("set curve preferences");
    }
    return {};
  }
  std::vector<std::string_view> names;
  for (const uint16_t id : groupIds) {
    const char* name = groupName(id);
    if (name == nullptr) return Error(Sprintf("unsupported curve %d", {int64_t{id}}));
    // The library refuses a repeated group; the first mention already set its place.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  // By name: a hybrid group has no number of the library's own.
  std::string list;
  for (const std::string_view name : names) {
    if (!list.empty()) list += ':';
    list += name;
  }
  if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
    return sslFailure("set curve preferences");
  }
  return {};
}

Error applyNextProtos(const std::vector<std::string>& protos, SSL_CTX* ctx) {
  if (protos.empty() || SSL_CTX_get_ssl_method(ctx) == TLS_server_method()) return {};
  std::string wire;
  for (const std::string& proto : protos) {
    if (proto.empty() || proto.size() > 255) {
      return Error(Sprintf("invalid application protocol %q", {proto}));
    }
    wire += static_cast<char>(proto.size());
    wire += proto;
  }
  // Unlike the rest of the library, this call returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned int>(wire.size())) != 0) {
    return sslFailure("set application protocols");
  }
  return {};
}

Error disableTickets(SSL_CTX* ctx) {
  // The option covers TLS 1.2 and the client side; a TLS 1.3 server sends tickets unless
  // their number is zero.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (SSL_CTX_set_num_tickets(ctx, 0) != 1) return sslFailure("disable session tickets");
  return {};
}

// A TLS 1.3 server sends the library's two tickets by default; one resumes a client as well, and
// each costs a ticket encryption, a key derivation and a record in every full handshake.
Error issueOneTicket(SSL_CTX* ctx) {
  if (SSL_CTX_get_ssl_method(ctx) != TLS_server_method()) return {};
  if (SSL_CTX_set_num_tickets(ctx, 1) != 1) return sslFailure("set session tickets");
  return {};
}

}  // namespace

bool libraryHasGroup(uint16_t groupId) {
  const char* name = groupName(groupId);
  if (name == nullptr) return false;
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_method()),
                                                                SSL_CTX_free);
  const bool has = probe && SSL_CTX_set1_groups_list(probe.get(), name) == 1;
  ERR_clear_error();
  return has;
}

Error applyToContext(const TlsSettings& settings, SSL_CTX* ctx) {
  // A server picks by its own order of suites, not the client's.
  if (SSL_CTX_get_ssl_method(ctx) == TLS_server_method()) {
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  if (Error err = applyVersions(settings, ctx)) return err;
  if (Error err = applyCipherSuites(settings.CipherSuites, ctx)) return err;
  if (Error err = applyCurves(settings.CurvePreferences, ctx)) return err;
  if (Error err = applyNextProtos(settings.NextProtos, ctx)) return err;
  if (settings.SessionTicketsDisabled) return disableTickets(ctx);
  return issueOneTicket(ctx);
}

}  // namespace quorvelin
