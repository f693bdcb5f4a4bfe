/*
 * Lays out indented JSON text for a terminal, line by line, with or without colour sequences.
 * render cuts the text at newlines and hands each piece to writeLine, which writes brackets,
 * comments and keys itself and passes values to writeValue and, for strings, on to writeString.
 * One LineState lasts for the whole run, so lines have to arrive in order. One Output collects the
 * result, and its colour flag is what separates the two renderings until ColorJSON adds its last
 * newline.
 */
#include "display/json_format.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "base/paths.h"

namespace quorvelin {
namespace {

constexpr std::string_view kCommentColour = "37";
constexpr std::string_view kBracketColour = "35;1";
constexpr std::string_view kKeyColour = "34";
constexpr std::string_view kPunctColour = "31;1";
constexpr std::string_view kBoolColour = "32";
constexpr std::string_view kNullColour = "38;5;209";
constexpr std::string_view kStringColour = "38;5;33";
constexpr std::string_view kOtherColour = "38;5;205";

std::string_view trimSpaces(std::string_view text) { return trimChars(text, " "); }
std::string_view trimWhiteSpace(std::string_view text) { return trimChars(text, " \t\n\v\f\r"); }

// The output being built, with or without SGR sequences.
class Output {
 public:
  explicit Output(bool colour) : colour_(colour) {}

  void piece(std::string_view params, std::string_view text) {
    open(params);
    out_ += text;
    reset();
  }

  // Two pieces under a single reset, as a key and its ": " are written.
  void pair(std::string_view params1, std::string_view text1, std::string_view params2,
            std::string_view text2) {
    open(params1);
    out_ += text1;
    open(params2);
    out_ += text2;
    reset();
  }

  void plain(std::string_view text) { out_ += text; }
  std::string take() { return std::move(out_); }

 private:
  void open(std::string_view params) {
    if (colour_) {
      out_ += "\033[";
      out_ += params;
      out_ += 'm';
    }
  }
  void reset() {
    if (colour_) out_ += "\033[0m";
  }

  bool colour_;
  std::string out_;
};

// inArray is set by a key whose value is "[" and cleared by the next line without a trailing
// comma. keyColumn is the column after the latest ": ", so array elements are still wrapped by the
// column of their key.
struct LineState {
  bool inArray = false;
  size_t keyColumn = 0;
};

// Knuth-Morris-Pratt: a naive search goes quadratic on long lines of repeated bytes.
size_t findFirst(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  // border[i] is the length of the longest proper prefix of needle that also ends at i. For "aab"
  // the table is 0, 1, 0.
  std::vector<size_t> border(needle.size(), 0);
  for (size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  // A mismatch shortens k and never moves i back. Finding "aab" in "aaab": k is 2 after two bytes,
  // drops to 1 and returns to 2 on the third, and reaches 3 at i = 3, which gives 3 + 1 - 3 = 1.
  for (size_t i = 0, k = 0; i < haystack.size(); ++i) {
    while (k > 0 && haystack[i] != needle[k]) k = border[k - 1];
    if (haystack[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

// Continuation lines of a string with line breaks start under its opening quote. A value that
// starts past the width continues where wrapped strings stop moving right instead: aligning it
// would make the output grow with the square of the line.
size_t continuationPad(size_t pad, int width) {
  // With width 120 a pad of 20 is kept, while 130 becomes 61, the column multiLines uses at its
  // largest indent. The max below keeps a negative width from turning into a huge size_t.
  if (width >= 0 && pad <= static_cast<size_t>(width)) return pad;
  return static_cast<size_t>(std::max(width / 2 + 1, 0));
}

void writeString(Output& out, const LineState& state, std::string_view line, std::string_view value,
                 int width) {
  // These are the two characters backslash and n as JSON text holds them, not a real newline.
  constexpr std::string_view kBreak = "\\n";
  if (value.find(kBreak) == std::string_view::npos) {
    const int keyColumn = static_cast<int>(std::min<size_t>(state.keyColumn, INT_MAX));
    // Decoding comes before wrapping, so that the room is measured on the text shown and a
    // six-character escape is not cut in two. The column is clamped because multiLines takes an
    // int.
    out.piece(kStringColour, multiLines(decodeEscapeText(value), keyColumn, width));
    return;
  }
  // The value is part of the line, so the search always succeeds.
  const size_t pad = continuationPad(findFirst(line, trimWhiteSpace(value)) + 1, width);
  // The value was trimmed for the search because an array element still carries its indentation
  // and would otherwise be found at column 0. The + 1 steps past the opening quote.
  const std::string indent(pad, ' ');
  for (size_t start = 0;;) {
    const size_t end = value.find(kBreak, start);
    if (start > 0) out.plain(indent);
    out.piece(kStringColour, decodeEscapeText(value.substr(start, end - start)));
    if (end == std::string_view::npos) return;
    out.plain("\n");
    start = end + kBreak.size();
  }
}

void writeValue(Output& out, const LineState& state, std::string_view line, std::string_view value,
                int width) {
  if (value == "true" || value == "false") {
    out.piece(kBoolColour, value);
  } else if (value == "null") {
    out.piece(kNullColour, value);
  } else if (trimSpaces(value).starts_with('"')) {
    writeString(out, state, line, value, width);
  } else if (value == "[]" || value == "{}" || trimWhiteSpace(value) == "{") {
    out.piece(kBracketColour, value);
  } else {
    out.piece(kOtherColour, value);
  }
}

// Inside an array every line is an element, whatever it looks like.
void writeLine(Output& out, LineState& state, std::string_view line, int width) {
  std::string_view value = line;
  if (!state.inArray) {
    const std::string_view t = trimSpaces(line);
    if (t.starts_with("//") || t.starts_with('#')) {
      out.piece(kCommentColour, line);
      out.plain("\n");
      return;
    }
    if (t == "{" || t == "[" || t == "}" || t == "]") {
      out.piece(kBracketColour, line);
      out.plain("\n");
      return;
    }
    if (t == "]," || t == "},") {
      out.pair(kBracketColour, line.substr(0, line.size() - 1), kPunctColour, ",");
      out.plain("\n");
      return;
    }
    const size_t separator = line.find(": ");
    if (separator != std::string_view::npos) {
      out.pair(kKeyColour, line.substr(0, separator), kPunctColour, ": ");
      state.keyColumn = separator + 2;
      value = line.substr(separator + 2);
      // An empty list stands on the key's line as "[]", so it does not match here and inArray
      // stays off.
      if (value == "{" || value == "[") {
        out.piece(kBracketColour, value);
        out.plain("\n");
        state.inArray = value == "[";
        return;
      }
    }
  }
  const bool hasComma = value.ends_with(',');
  // With the elements "x", and "y" the comma keeps inArray on for the first, and its absence after
  // the second ends the array, so that the "]" line is read as a bracket again. An opening "{" has
  // no comma either, so the keys of that object are split as keys.
  if (hasComma) {
    value.remove_suffix(1);
  } else if (state.inArray) {
    state.inArray = false;  // the last element, or an object opening the array
  }
  writeValue(out, state, line, value, width);
  // With colour on, the empty piece still writes its opening and reset sequences.
  out.piece(kPunctColour, hasComma ? "," : "");
  out.plain("\n");
}

std::string render(std::string_view text, int width, bool colour) {
  Output out(colour);
  LineState state;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    // On the last line end is npos, and substr cuts the oversized length to what is left. Text
    // that ends in a newline gives one more, empty line.
    writeLine(out, state, text.substr(start, end - start), width);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out.take();
}

}  // namespace

std::string ColorJSON(std::string_view text, int width) { return render(text, width, true) + "\n"; }

std::string PlainJSON(std::string_view text, int width) { return render(text, width, false); }

std::string multiLines(std::string_view text, int keyColumn, int width) {
  const int64_t indent = std::min<int64_t>(keyColumn, width / 2);
  // For keyColumn 20 and width 120 the first line takes 98 bytes and later ones 97 after 21
  // spaces, so both end at column 118. For keyColumn 80 the indent stops at 60, which leaves 38
  // and then 57.
  const int64_t firstRoom = int64_t{width} - keyColumn - 2;
  const int64_t nextRoom = int64_t{width} - indent - 3;
  if (keyColumn < 0 || firstRoom < 0 || nextRoom < 1) return std::string(text);

  size_t take = std::min(text.size(), static_cast<size_t>(firstRoom));
  std::string out(text.substr(0, take));
  const std::string lead = " \n" + std::string(static_cast<size_t>(indent) + 1, ' ');
  // take is set again inside the loop, so each step advances by the piece just written. nextRoom
  // is at least 1 here, so the loop ends even when firstRoom is 0.
  for (size_t pos = take; pos < text.size(); pos += take) {
    take = std::min(text.size() - pos, static_cast<size_t>(nextRoom));
    out += lead;
    out += text.substr(pos, take);
  }
  return out;
}

std::string decodeEscapeText(std::string_view text) {
  struct Escape {
    std::string_view text;
    char decoded;
  };
  // The match is exact, so an escape with upper case hex digits is copied unchanged.
  static constexpr Escape kEscapes[] = {{"\\u0026", '&'}, {"\\u003c", '<'}, {"\\u003e", '>'}};

  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Escape* match = nullptr;
    if (text[i] == '\\') {
      for (const Escape& escape : kEscapes) {
        if (text.substr(i).starts_with(escape.text)) match = &escape;
      }
    }
    if (match != nullptr) {
      out += match->decoded;
      i += match->text.size();
    } else {
      out += text[i];
      ++i;
    }
  }
  return out;
}

}  // namespace quorvelin
