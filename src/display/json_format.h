#pragma once

#include <string>
#include <string_view>

namespace quorvelin {

// Terminal renderings of the JSON writer's indented text (one key or value per line). Each line
// is classified by its own text and a little state carried from line to line; nothing is parsed,
// so any text gives a result.

// The coloured rendering; it ends with an empty line. width is the line width for strings.
std::string ColorJSON(std::string_view text, int width);

// The same layout without colour.
std::string PlainJSON(std::string_view text, int width);

// A string value to be written from column keyColumn on, wrapped to width columns. Where the
// width leaves no room to wrap (keyColumn past width - 2, or continuation lines that could hold
// nothing), the text comes back whole.
std::string multiLines(std::string_view text, int keyColumn, int width);

// Undoes the writer's "\u0026", "\u003c" and "\u003e" escapes; every other escape stays.
std::string decodeEscapeText(std::string_view text);

}  // namespace quorvelin
