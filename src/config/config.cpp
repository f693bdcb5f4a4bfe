#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "config/config_json.h"
#include "config/preprocess.h"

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
Error checkCount(const std::string& key, const Setting<int32_t>& count, std::string_view unit) {
  if (count.value >= 0) return {};
  return Error(Sprintf("%s: %d is no number of %s; 0 or more",
                       {key, static_cast<int64_t>(count.value), std::string(unit)}));
}

Error checkSeconds(const std::string& key, const Setting<int32_t>& seconds) {
  return checkCount(key, seconds, "seconds");
}

}  // namespace

Error Config::ReadConfigFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Error::fromErrno(errno, "stat", path);
  if (S_ISDIR(info.st_mode)) return Error(Sprintf("%s isn't a file", {path}));
  std::string text;
  if (Error err = readWholeFile(path, text)) return err;
  std::string plain;
  if (Error err = PreprocessJson(text, path, plain)) return err;
  if (Error err = decodeJson(plain, *this)) return err;
  if (Error err = checkSeconds("drain-timeout", DrainTimeout)) return err;
  for (size_t i = 0; i < Tunnels.size(); ++i) {
    const std::string key =
        Sprintf("tunnels[%d].listen.handshake-timeout", {static_cast<int64_t>(i)});
    if (Error err = checkSeconds(key, Tunnels[i].Listen.HandshakeTimeout)) return err;
    const std::string idleKey = Sprintf("tunnels[%d].idle-timeout", {static_cast<int64_t>(i)});
    if (Error err = checkSeconds(idleKey, Tunnels[i].IdleTimeout)) return err;
    const std::string limitKey = Sprintf("tunnels[%d].max-connections", {static_cast<int64_t>(i)});
    if (Error err = checkCount(limitKey, Tunnels[i].MaxConnections, "connections")) return err;
  }
  return {};
}

namespace {

// The "%+v" form: every field with its name and value, for a record the JSON writer refuses.
std::string describe(const std::string& value) { return value; }
std::string describe(bool value) { return value ? "true" : "false"; }
std::string describe(int32_t value) { return std::to_string(value); }

template <typename T>
std::string describe(const List<T>& list);

template <typename T>
std::string describe(const Setting<T>& setting) {
  return describe(setting.value);
}

template <json_detail::Record R>
std::string describe(const R& record) {
  std::string text = "{";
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

std::string Config::String() const {
  try {
    return toJson(*this).dump(4);
  } catch (const Json::exception&) {
    return describe(*this);
  }
}

}  // namespace quorvelin
