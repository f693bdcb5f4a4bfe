#include "config/key_locate.h"

#include <cstdlib>
#include <string>

#include "config/config_json.h"

namespace quorvelin {
namespace {

// Steps over the parts of a text that the JSON reader has already accepted.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  size_t position() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }
  void skipSpace() {
    while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != npos) ++pos_;
  }
  bool take(char c) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at(char c) {
    skipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  // A string token, decoded; the cursor on the string's opening quote.
  std::optional<std::string> readString() {
    skipSpace();
    const size_t start = pos_;
    if (!skipString()) return std::nullopt;
    try {
      return Json::parse(text_.substr(start, pos_ - start)).get<std::string>();
    } catch (const Json::exception&) {
      return std::nullopt;
    }
  }

  bool skipValue() {
    skipSpace();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') return skipNested(c == '{' ? '}' : ']');
    while (pos_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[pos_]) == npos) ++pos_;
    return true;
  }

 private:
  static constexpr size_t npos = std::string_view::npos;

  bool skipString() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') {
        ++pos_;
      } else if (text_[pos_] == '"') {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  bool skipNested(char close) {
    ++pos_;
    if (take(close)) return true;
    for (;;) {
      if (close == '}') {
        if (!readString() || !take(':')) return false;
      }
      if (!skipValue()) return false;
      if (take(close)) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Moves the cursor, which stands on an object, to the value of its member `key`: the last one
// that matches regardless of case, which is the one the decoder keeps.
bool enterMember(Cursor& cursor, std::string_view key) {
  if (!cursor.take('{') || cursor.at('}')) return false;
  std::optional<size_t> found;
  for (;;) {
    const std::optional<std::string> name = cursor.readString();
    if (!name || !cursor.take(':')) return false;
    cursor.skipSpace();
    if (json_detail::equalsIgnoringCase(*name, key)) found = cursor.position();
    if (!cursor.skipValue()) return false;
    if (cursor.take('}')) break;
    if (!cursor.take(',')) return false;
  }
  if (!found) return false;
  cursor.seek(*found);
  return true;
}

// Moves the cursor, which stands on a list, to its item `index`.
bool enterItem(Cursor& cursor, size_t index) {
  if (!cursor.take('[') || cursor.at(']')) return false;
  for (size_t i = 0; i < index; ++i) {
    if (!cursor.skipValue() || !cursor.take(',')) return false;
  }
  cursor.skipSpace();
  return true;
}

}  // namespace

std::optional<size_t> locateKey(std::string_view json, std::string_view path) {
  Cursor cursor(json);
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '[') {
      const size_t close = path.find(']', pos);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string digits(path.substr(pos + 1, close - pos - 1));
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      if (!enterItem(cursor, std::strtoull(digits.c_str(), nullptr, 10))) return std::nullopt;
      pos = close + 1;
      continue;
    }
    if (path[pos] == '.') ++pos;
    const size_t end = path.find_first_of(".[", pos);
    if (!enterMember(cursor, path.substr(pos, end - pos))) return std::nullopt;
    pos = end == std::string_view::npos ? path.size() : end;
  }
  cursor.skipSpace();
  return cursor.position();
}

}  // namespace quorvelin
