/*
 * Supplies the parts of the JSON mapping that need no template: the wording of errors, the key
 * comparison that ignores letter case, and the final text output. The decoding templates call the
 * first two while they walk a record, and writeJson works on a finished JSON value.
 */
#include "config/config_json.h"

#include <cctype>

namespace quorvelin::json_detail {

std::string_view typeName(const Json& value) {
  if (value.is_number()) return "number";
  return value.type_name();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative char values, which UTF-8 bytes
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Error typeError(const Json& value, const std::string& path, std::string_view expected) {
  std::string shown(typeName(value));
  // Numbers show their value so that a range error explains itself, as in "number 3000000000" for
  // an int32 field.
  if (value.is_number()) shown += " " + value.dump();
  const std::string where = path.empty() ? "the configuration" : "key " + path;
  return Error("json: cannot decode " + shown + " into " + where + " of type " +
               std::string(expected));
}

std::string readerMessage(const Json::exception& e) {
  std::string message = e.what();
  const size_t tagEnd = message.find("] ");
  // "[json.exception.parse_error.101] parse error" becomes "parse error"; text without the leading
  // tag stays whole.
  if (message.rfind("[json.exception.", 0) == 0 && tagEnd != std::string::npos) {
    message.erase(0, tagEnd + 2);
  }
  return "json: " + message;
}

}  // namespace quorvelin::json_detail

namespace quorvelin {

std::string writeJson(const Json& value, int indent) {
  const std::string dumped = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(dumped.size());
  // The bytes occur only inside strings, where the escapes mean the same.
  for (const char c : dumped) {
    switch (c) {
      case '&':
        escaped += "\\u0026";
        break;
      case '<':
        escaped += "\\u003c";
        break;
      case '>':
        escaped += "\\u003e";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace quorvelin
