/*
 * Turns a configuration file into a filled Config record, checks the values and renders the record
 * as text. A read runs in fixed order: preprocessing gives plain JSON and a line map, decoding
 * fills the record, and the checks then look at the filled record. Each check names its setting by
 * key path, which is looked up in the plain text and the map, so that the error ends with a file
 * and line where one is found. Wiping the key texts is a separate step that reading does not take.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/freed_memory.h"
#include "config/config_json.h"
#include "config/key_locate.h"
#include "config/preprocess.h"
#include "net/address.h"
#include "proxy/networks.h"

namespace quorvelin {

Config globalConfig;
std::string configFile;
const std::string_view configRevision = "$Rev: 5502 $";

std::string Tunnel::Name() const {
  return Sprintf("<%s:%d -> %s:%d>",
                 {Listen.Addr, int64_t{Listen.Port}, Connect.Addr, int64_t{Connect.Port}});
}

namespace {

// A count that a configuration sets, of seconds or of connections: none below 0.
Error checkCount(const std::string& key, int32_t count, std::string_view unit) {
  // Zero passes; -5 for "stop-drain" gives "stop-drain: -5 is no number of seconds; 0 or more".
  if (count >= 0) return {};
  return Error(Sprintf("%s: %d is no number of %s; 0 or more",
                       {key, static_cast<int64_t>(count), std::string(unit)}))
      .withKey(key);
}

Error checkSeconds(const std::string& key, int32_t seconds) {
  return checkCount(key, seconds, "seconds");
}

Error checkProxyProtocol(const Tunnel& tunnel, size_t index) {
  const auto at = [&](std::string_view rest) {
    return Sprintf("tunnels[%d].%s", {static_cast<int64_t>(index), std::string(rest)});
  };
  // An absent setting still holds its default 0, which passes, so presence is not looked at.
  const int32_t version = tunnel.Connect.ProxyProtocol.value;
  if (version < 0 || version > 2) {
    const std::string key = at("connect.proxy-protocol");
    return Error(Sprintf("%s: %d is no PROXY protocol version; 1 or 2, or 0 for none",
                         {key, static_cast<int64_t>(version)}))
        .withKey(key);
  }
  const List<std::string>& sources = tunnel.Listen.ProxyProtocolFrom.value;
  // Only whether each block parses matters here; the network is discarded. A bad second source of
  // the first tunnel is reported under "tunnels[0].listen.proxy-protocol-from[1]".
  for (size_t i = 0; i < sources.size(); ++i) {
    proxy::Network network;
    if (Error err = proxy::parseNetwork(sources[i], network)) {
      const std::string key =
          at(Sprintf("listen.proxy-protocol-from[%d]", {static_cast<int64_t>(i)}));
      return Error(key + ": " + err.text()).withKey(key);
    }
  }
  return {};
}

Error checkMetricsAddress(const Setting<std::string>& metrics) {
  HostPort target;
  // An Error tests true on failure, so the negation means the text did split; port 0 is refused
  // even then.
  if (metrics.value.empty() || (!splitHostPort(metrics.value, target) && target.port != 0))
    return {};
  return Error(Sprintf("metrics: %q is no host and port, such as \"127.0.0.1:9309\"",
                       {metrics.value}))
      .withKey("metrics");
}

// The settings' values that their types allow but the service cannot use.
Error checkSettings(const Config& config) {
  if (Error err = checkSeconds("drain-timeout", config.DrainTimeout.value)) return err;
  if (Error err = checkSeconds("stop-drain", config.StopDrain.value)) return err;
  if (Error err = checkMetricsAddress(config.Metrics)) return err;
  const List<Tunnel>& tunnels = config.Tunnels;
  for (size_t i = 0; i < tunnels.size(); ++i) {
    // Keys are spelled as in visitFields, since placeOfKey looks for them in the file's text.
    const std::string key =
        Sprintf("tunnels[%d].listen.handshake-timeout", {static_cast<int64_t>(i)});
    if (Error err = checkSeconds(key, tunnels[i].Listen.HandshakeTimeout.value)) return err;
    const std::string ceilingKey =
        Sprintf("tunnels[%d].listen.max-handshakes", {static_cast<int64_t>(i)});
    if (Error err = checkCount(ceilingKey, tunnels[i].Listen.MaxHandshakes.value, "handshakes")) {
      return err;
    }
    const std::string idleKey = Sprintf("tunnels[%d].idle-timeout", {static_cast<int64_t>(i)});
    if (Error err = checkSeconds(idleKey, tunnels[i].IdleTimeout.value)) return err;
    const std::string limitKey = Sprintf("tunnels[%d].max-connections", {static_cast<int64_t>(i)});
    if (Error err = checkCount(limitKey, tunnels[i].MaxConnections.value, "connections")) {
      return err;
    }
    // A negative limit would fail every dial at once while the start reported success.
    const std::string dialKey = Sprintf("tunnels[%d].connect.timeout", {static_cast<int64_t>(i)});
    if (Error err = checkSeconds(dialKey, tunnels[i].Connect.Timeout)) return err;
    if (Error err = checkProxyProtocol(tunnels[i], i)) return err;
  }
  return {};
}

// " (line 3 of file …)" for the key path where the text shows the line that sets it; else empty.
std::string placeOfKey(std::string_view key, std::string_view plain, const SourceLines& lines) {
  // The offset counts in the preprocessed text; the map turns it into a line of the file as
  // written.
  const std::optional<size_t> offset = locateKey(plain, key);
  const std::optional<SourceLines::Place> place =
      offset ? lines.placeOf(*offset) : std::optional<SourceLines::Place>();
  if (!place) return "";
  return Sprintf(" (line %d of file %s)", {place->line, place->file});
}

// A setting's failure with the line that sets it, where the text shows one.
Error placed(Error err, std::string_view plain, const SourceLines& lines) {
  // An error without a key, success included, passes unchanged.
  if (err.key().empty()) return err;
  const std::string place = placeOfKey(err.key(), plain, lines);
  if (place.empty()) return err;
  // The new error is built from the text alone; the key is not passed on.
  return Error(err.text() + place);
}

}  // namespace

Error Config::ReadConfigFile(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return Error::fromErrno(errno, "stat", path);
  if (S_ISDIR(info.st_mode)) return Error(Sprintf("%s isn't a file", {path}));
  std::string text;
  if (Error err = readWholeFile(path, text)) return err;
  std::string plain;
  SourceLines lines;
  if (Error err = PreprocessJson(text, path, plain, &lines)) return err;
  std::vector<std::string> unknown;
  if (Error err = decodeJson(plain, *this, &unknown)) return placed(std::move(err), plain, lines);
  // Cleared only after a successful decode, so a failed one leaves the earlier list standing.
  IgnoredKeys.clear();
  for (std::string& key : unknown) {
    // The place is worked out first, because the next line moves the key away.
    std::string place = placeOfKey(key, plain, lines);
    IgnoredKeys.push_back({std::move(key), std::move(place)});
  }
  // When a check fails, the decoded values and the ignored keys stay in the record; nothing is
  // rolled back.
  return placed(checkSettings(*this), plain, lines);
}

namespace {

// The "%+v" form: every field with its name and value, for a record the JSON writer refuses.
std::string describe(const std::string& value) { return value; }
std::string describe(bool value) { return value ? "true" : "false"; }
std::string describe(int32_t value) { return std::to_string(value); }

// Declared ahead because the Setting form below calls it, and argument-dependent lookup would not
// find a later definition in an unnamed namespace.
template <typename T>
std::string describe(const List<T>& list);

template <typename T>
std::string describe(const Setting<T>& setting) {
  // Presence is not shown: an absent number reads 0.
  return describe(setting.value);
}

template <json_detail::Record R>
std::string describe(const R& record) {
  std::string text = "{";
  // A CertItem with cert "a.pem" and no PEM text gives "{cert:a.pem cert_pem:}".
  R::visitFields(record, [&](std::string_view key, const auto& field) {
    if (text.size() > 1) text += ' ';
    text += key;
    text += ':';
    text += describe(field);
  });
  return text + "}";
}

template <typename T>
std::string describe(const List<T>& list) {
  std::string text = "[";
  for (const T& item : list) {
    if (text.size() > 1) text += ' ';
    text += describe(item);
  }
  return text + "]";
}

}  // namespace

void forgetKeys(Tunnel& tunnel) {
  // Pointers, since listing the Lists by value would copy them and the wipe would miss the
  // originals.
  for (List<CertKeyPair>* pairs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
    for (CertKeyPair& pair : *pairs) {
      forgetSecret(pair.KeyPem);
      forgetSecret(pair.Passphrase);
    }
  }
}

void forgetKeys(Config& config) {
  for (Tunnel& tunnel : config.Tunnels) forgetKeys(tunnel);
}

std::string Config::String() const {
  try {
    // dump throws on a string that is not valid UTF-8; the fallback copies such bytes as they are.
    return toJson(*this).dump(4);
  } catch (const Json::exception&) {
    return describe(*this);
  }
}

}  // namespace quorvelin
