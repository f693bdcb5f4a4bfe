/*
 * Fills message formats with typed values and quotes texts for display. Sprintf walks the format
 * once and takes the values in order, and values left over at the end are ignored. For %q it calls
 * quoteText, which relies on utf8SequenceLength to copy valid characters whole and escape broken
 * bytes singly. A misused verb becomes a marker written by appendBadVerb.
 */
#include "base/format.h"

namespace quorvelin {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  uint32_t codePoint;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so leaving them out here spares the
  // overlong test below that case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the reads below within
  // bounds.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // The lead byte F4 still admits values past the Unicode limit: F4 90 80 80 gives 0x110000.
  if (overlong || surrogate || codePoint > 0x10FFFF) return 0;
  return length;
}

void appendHexEscape(std::string& out, unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

void appendBadVerb(std::string& out, char verb, std::string_view reason) {
  out += "%!";
  out += verb;
  out += '(';
  out += reason;
  out += ')';
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      default:
        break;
    }
    // Control characters without a short escape end up here, so 0x1B is written as \x1b.
    if (c < 0x20 || c == 0x7F) {
      appendHexEscape(out, c);
      ++i;
      continue;
    }
    const size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      appendHexEscape(out, c);
      // Only the one bad byte is skipped, so a valid character right after it survives: C3 41
      // becomes \xc3A.
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  out += '"';
  return out;
}

std::string Sprintf(std::string_view format, const FormatArgs& args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (++i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false;
    // A plus sign that ends the format is taken as the verb itself and yields a marker.
    if (format[i] == '+' && i + 1 < format.size()) {
      plus = true;
      ++i;
    }
    const char verb = format[i];
    // "%+%" is not a literal percent sign: it goes on and uses up a value.
    if (verb == '%' && !plus) {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      appendBadVerb(out, verb, "MISSING");
      continue;
    }
    const FormatArg& arg = args[next++];
    // The variant has two alternatives, so one of these pointers is set and the other is null; the
    // else branches below rely on that.
    const std::string* text = std::get_if<std::string>(&arg);
    const int64_t* number = std::get_if<int64_t>(&arg);
    switch (verb) {
      case 's':
        if (text)
          out += *text;
        else
          appendBadVerb(out, verb, "int=" + std::to_string(*number));
        break;
      case 'd':
        if (number)
          out += std::to_string(*number);
        else
          appendBadVerb(out, verb, "string=" + *text);
        break;
      case 'v':
        if (text)
          out += *text;
        else
          out += std::to_string(*number);
        break;
      case 'q':
        if (text)
          out += quoteText(*text);
        else
          appendBadVerb(out, verb, "int=" + std::to_string(*number));
        break;
      case 'c':
        if (number)
          out += static_cast<char>(*number);
        else
          appendBadVerb(out, verb, "string=" + *text);
        break;
      default:
        // An unknown verb still consumes its value, which keeps the later verbs matched with
        // theirs.
        appendBadVerb(out, verb, text ? "string=" + *text : "int=" + std::to_string(*number));
        break;
    }
  }
  return out;
}

}  // namespace quorvelin
