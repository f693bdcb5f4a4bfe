#pragma once

// The mapping between the configuration records and JSON. Decoding follows the rules users rely
// on: a key matches its field exactly or else regardless of letter case, unknown keys are
// ignored (and their paths collected, where the caller asks), null leaves a field at its zero
// value, and a value of the wrong type is an error that names the key path and the expected
// type.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace quorvelin {

using Json = nlohmann::ordered_json;

namespace json_detail {

std::string_view typeName(const Json& value);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
Error typeError(const Json& value, const std::string& path, std::string_view expected);
// The reader's own message without the library's "[json.exception...]" tag.
std::string readerMessage(const Json::exception& e);

template <typename T>
concept Record = requires(T& record) { T::visitFields(record, [](std::string_view, auto&) {}); };

// The key paths of the members that match no field, in the order of the text; null where the
// caller does not ask for them.
using UnknownKeys = std::vector<std::string>*;

inline Error decodeValue(const Json& value, std::string& field, const std::string& path,
                         UnknownKeys) {
  if (!value.is_string()) return typeError(value, path, "string");
  field = value.get_ref<const std::string&>();
  return {};
}

inline Error decodeValue(const Json& value, bool& field, const std::string& path, UnknownKeys) {
  if (!value.is_boolean()) return typeError(value, path, "bool");
  field = value.get<bool>();
  return {};
}

inline Error decodeValue(const Json& value, int32_t& field, const std::string& path, UnknownKeys) {
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > INT32_MAX) return typeError(value, path, "int32");
    field = static_cast<int32_t>(number);
    return {};
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number < INT32_MIN || number > INT32_MAX) return typeError(value, path, "int32");
    field = static_cast<int32_t>(number);
    return {};
  }
  return typeError(value, path, "int32");
}

template <Record R>
Error decodeValue(const Json& value, R& record, const std::string& path, UnknownKeys unknown);
template <typename T>
Error decodeValue(const Json& value, List<T>& list, const std::string& path, UnknownKeys unknown);

// A setting's failure names its key, which the reader places by line.
template <typename T>
Error decodeValue(const Json& value, Setting<T>& setting, const std::string& path,
                  UnknownKeys unknown) {
  if (Error err = decodeValue(value, setting.value, path, unknown)) {
    return err.key().empty() ? std::move(err).withKey(path) : err;
  }
  setting.present = true;
  return {};
}

template <typename T>
Error decodeValue(const Json& value, List<T>& list, const std::string& path, UnknownKeys unknown) {
  if (!value.is_array()) return typeError(value, path, "list");
  list.items.assign(value.size(), T{});
  list.present = true;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_null()) continue;
    const std::string itemPath = path + "[" + std::to_string(i) + "]";
    if (Error err = decodeValue(value[i], list.items[i], itemPath, unknown)) return err;
  }
  return {};
}

template <Record R>
Error decodeValue(const Json& value, R& record, const std::string& path, UnknownKeys unknown) {
  if (!value.is_object()) return typeError(value, path, "object");
  const auto within = [&](std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  };
  for (auto entry = value.begin(); entry != value.end(); ++entry) {
    const std::string& key = entry.key();
    const Json& member = entry.value();
    bool exact = false;
    R::visitFields(record, [&](std::string_view fieldKey, auto&) { exact |= fieldKey == key; });
    bool matched = false;
    Error err;
    R::visitFields(record, [&](std::string_view fieldKey, auto& field) {
      if (matched) return;
      if (exact ? fieldKey != key : !equalsIgnoringCase(fieldKey, key)) return;
      matched = true;
      if (member.is_null()) return;
      err = decodeValue(member, field, within(fieldKey), unknown);
    });
    if (err) return err;
    if (!matched && unknown != nullptr) unknown->push_back(within(key));
  }
  return {};
}

inline Json encodeValue(const std::string& field) { return field; }
inline Json encodeValue(bool field) { return field; }
inline Json encodeValue(int32_t field) { return field; }

template <Record R>
Json encodeValue(const R& record);

template <typename T>
Json encodeValue(const List<T>& list) {
  if (!list.present && list.empty()) return nullptr;
  Json array = Json::array();
  for (const T& item : list) array.push_back(encodeValue(item));
  return array;
}

template <typename T>
Json encodeValue(const Setting<T>& setting) {
  return encodeValue(setting.value);
}

template <typename T>
bool leftOut(const T&) {
  return false;
}
template <typename T>
bool leftOut(const Setting<T>& setting) {
  return !setting.present;
}

template <Record R>
Json encodeValue(const R& record) {
  Json object = Json::object();
  R::visitFields(record, [&](std::string_view key, const auto& field) {
    if (!leftOut(field)) object[std::string(key)] = encodeValue(field);
  });
  return object;
}

}  // namespace json_detail

// Parses the JSON text and decodes it into the record; the record keeps what it held for keys
// the text does not set. The paths of the keys that match no field go to `unknown`, if given.
template <json_detail::Record R>
Error decodeJson(std::string_view text, R& record, std::vector<std::string>* unknown = nullptr) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& e) {
    return Error(json_detail::readerMessage(e));
  }
  if (document.is_null()) return {};
  return json_detail::decodeValue(document, record, "", unknown);
}

template <json_detail::Record R>
Json toJson(const R& record) {
  return json_detail::encodeValue(record);
}

// The JSON text as this system writes it: indented by `indent` spaces per level, invalid UTF-8
// replaced, and &, < and > escaped as \u0026, \u003c and \u003e, as a terminal or a web page
// could take them for markup.
std::string writeJson(const Json& value, int indent);

}  // namespace quorvelin
