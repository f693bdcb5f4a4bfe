#include "display/json_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace quorvelin {
namespace {

std::string sgr(std::string_view params, std::string_view text) {
  return "\033[" + std::string(params) + "m" + std::string(text) + "\033[0m";
}
// A key and its ": " share one reset.
std::string key(std::string_view text) {
  return "\033[34m" + std::string(text) + "\033[31;1m: \033[0m";
}
std::string closeWithComma(std::string_view bracket) {
  return "\033[35;1m" + std::string(bracket) + "\033[31;1m,\033[0m\n";
}
std::string bracket(std::string_view text) { return sgr("35;1", text); }
std::string str(std::string_view text) { return sgr("38;5;33", text); }
std::string other(std::string_view text) { return sgr("38;5;205", text); }
std::string comma() { return sgr("31;1", ",") + "\n"; }
std::string noComma() { return sgr("31;1", "") + "\n"; }
std::string spaces(size_t n) { return std::string(n, ' '); }
std::string repeat(size_t n, char c) { return std::string(n, c); }

// Every SGR sequence taken out, as a terminal without colour would show the text.
std::string withoutColour(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';'))
        ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

struct RenderCase {
  std::string name;
  std::string text;
  std::string colour;
  std::string plain;
};

TEST(JsonFormatLines, ClassifiesEachLine) {
  const RenderCase cases[] = {
      {"scalars",
       "{\n"
       "  \"name\": \"web\",\n"
       "  \"port\": 443,\n"
       "  \"on\": true,\n"
       "  \"off\": false,\n"
       "  \"text\": \"true\",\n"
       "  \"odd\": True,\n"
       "  \"none\": null\n"
       "}",
       bracket("{") + "\n" +                                          //
           key("  \"name\"") + str("\"web\"") + comma() +             //
           key("  \"port\"") + other("443") + comma() +               //
           key("  \"on\"") + sgr("32", "true") + comma() +            //
           key("  \"off\"") + sgr("32", "false") + comma() +          //
           key("  \"text\"") + str("\"true\"") + comma() +            //
           key("  \"odd\"") + other("True") + comma() +               //
           key("  \"none\"") + sgr("38;5;209", "null") + noComma() +  //
           bracket("}") + "\n\n",
       "{\n  \"name\": \"web\",\n  \"port\": 443,\n  \"on\": true,\n  \"off\": false,\n"
       "  \"text\": \"true\",\n  \"odd\": True,\n  \"none\": null\n}\n"},
      {"array of objects, empty containers",
       "{\n"
       "  \"tunnels\": [\n"
       "    {\n"
       "      \"port\": 1\n"
       "    },\n"
       "    {\n"
       "      \"port\": 2\n"
       "    }\n"
       "  ],\n"
       "  \"empty\": [],\n"
       "  \"none\": {}\n"
       "}",
       bracket("{") + "\n" +                                 //
           key("  \"tunnels\"") + bracket("[") + "\n" +      //
           bracket("    {") + noComma() +                    // the object opening the array ends it
           key("      \"port\"") + other("1") + noComma() +  //
           closeWithComma("    }") +                         //
           bracket("    {") + "\n" +                         //
           key("      \"port\"") + other("2") + noComma() +  //
           bracket("    }") + "\n" +                         //
           closeWithComma("  ]") +                           //
           key("  \"empty\"") + bracket("[]") + comma() +    //
           key("  \"none\"") + bracket("{}") + noComma() +   //
           bracket("}") + "\n\n",
       "{\n  \"tunnels\": [\n    {\n      \"port\": 1\n    },\n    {\n      \"port\": 2\n    }\n"
       "  ],\n  \"empty\": [],\n  \"none\": {}\n}\n"},
      {"array elements keep their indentation",
       "{\n"
       "  \"ids\": [\n"
       "    1,\n"
       "    true,\n"
       "    \"a\\u0026b\"\n"
       "  ],\n"
       "  \"notes\": [\n"
       "    // kept\n"
       "  ]\n"
       "}",
       bracket("{") + "\n" +                           //
           key("  \"ids\"") + bracket("[") + "\n" +    //
           other("    1") + comma() +                  //
           other("    true") + comma() +               //
           str("    \"a&b\"") + noComma() +            //
           closeWithComma("  ]") +                     //
           key("  \"notes\"") + bracket("[") + "\n" +  //
           other("    // kept") + noComma() +          // a comment inside an array is an element
           bracket("  ]") + "\n" +                     //
           bracket("}") + "\n\n",
       "{\n  \"ids\": [\n    1,\n    true,\n    \"a&b\"\n  ],\n  \"notes\": [\n    // kept\n  "
       "]\n}\n"},
      {"comments and stray lines",
       "# top\n"
       "  // indented\n"
       "/\n"
       "42,\n"
       "[",
       sgr("37", "# top") + "\n" +              //
           sgr("37", "  // indented") + "\n" +  //
           other("/") + noComma() +             //
           other("42") + comma() +              //
           bracket("[") + "\n\n",
       "# top\n  // indented\n/\n42,\n[\n"},
      {"empty text", "", other("") + noComma() + "\n", "\n"},
      {"final newline gives an empty last line", "1\n",
       other("1") + noComma() + other("") + noComma() + "\n", "1\n\n"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_EQ(ColorJSON(c.text, 120), c.colour) << c.name;
    EXPECT_EQ(PlainJSON(c.text, 120), c.plain) << c.name;
  }
}

TEST(JsonFormatLines, InArrayStateEndsAtLastElement) {
  // After the array, "}," and "{" are brackets again, not elements.
  const std::string text =
      "  \"a\": [\n"
      "    \"x\",\n"
      "    \"y\"\n"
      "  ],\n"
      "  {";
  EXPECT_EQ(ColorJSON(text, 120), key("  \"a\"") + bracket("[") + "\n" + str("    \"x\"") +
                                      comma() + str("    \"y\"") + noComma() +
                                      closeWithComma("  ]") + bracket("  {") + "\n\n");
}

struct StringCase {
  std::string name;
  std::string text;
  std::string plain;
};

TEST(JsonFormatStrings, WrapsAtWidth120) {
  // 16 bytes of indentation and quoted key: the value starts at column 18.
  const std::string keyPart = "    \"server_key\": ";
  const std::string v100 = "\"" + repeat(98, 'a') + "\"";
  const std::string v101 = "\"" + repeat(99, 'a') + "\"";
  const std::string v250 = "\"" + repeat(248, 'a') + "\"";
  const std::string longKey = "\"" + repeat(76, 'k') + "\": ";     // value at column 80
  const std::string listKey = "  \"" + repeat(16, 'l') + "\": [";  // key column 22
  const StringCase cases[] = {
      {"fits exactly", keyPart + v100, keyPart + v100 + "\n"},
      {"one byte over", keyPart + v101,
       keyPart + "\"" + repeat(99, 'a') + " \n" + spaces(19) + "\"\n"},
      {"three lines and a comma", keyPart + v250 + ",",
       keyPart + "\"" + repeat(99, 'a') + " \n" + spaces(19) + repeat(99, 'a') + " \n" +
           spaces(19) + repeat(50, 'a') + "\",\n"},
      {"key column 80", longKey + "\"" + repeat(198, 'a') + "\"",
       longKey + "\"" + repeat(37, 'a') + " \n" + spaces(61) + repeat(57, 'a') + " \n" +
           spaces(61) + repeat(57, 'a') + " \n" + spaces(61) + repeat(47, 'a') + "\"\n"},
      {"array element counts its indentation", listKey + "\n    \"" + repeat(194, 'a') + "\"\n  ]",
       listKey + "\n    \"" + repeat(91, 'a') + " \n" + spaces(23) + repeat(95, 'a') + " \n" +
           spaces(23) + repeat(8, 'a') + "\"\n  ]\n"},
      {"decoded escapes count one byte", keyPart + "\"\\u0026" + repeat(98, 'a') + "\"",
       keyPart + "\"&" + repeat(98, 'a') + " \n" + spaces(19) + "\"\n"},
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(PlainJSON(c.text, 120), c.plain) << c.name;
  }
}

TEST(JsonFormatStrings, WrappedValueIsOnePiece) {
  const std::string keyPart = "    \"server_key\"";
  const std::string text = keyPart + ": \"" + repeat(99, 'a') + "\",";
  EXPECT_EQ(
      ColorJSON(text, 120),
      key(keyPart) + str("\"" + repeat(99, 'a') + " \n" + spaces(19) + "\"") + comma() + "\n");
}

TEST(JsonFormatStrings, LineBreakEscapesSplitTheValue) {
  const std::string keyPart = "    \"server_key\": ";  // value at column 18
  const std::string longSegment = repeat(200, 'x');
  const StringCase cases[] = {
      {"key line, never wrapped", keyPart + "\"one\\n" + longSegment + "\\n\\u003cthree\\u003e\",",
       keyPart + "\"one\n" + spaces(19) + longSegment + "\n" + spaces(19) + "<three>\",\n"},
      {"array element", "  \"list\": [\n    \"a\\nb\"\n  ]",
       "  \"list\": [\n    \"a\n" + spaces(5) + "b\"\n  ]\n"},
      {"pad from the first occurrence in the line", "  \"x\\ny\": \"x\\ny\"",
       "  \"x\\ny\": \"x\n" + spaces(3) + "y\"\n"},
      {"empty segments", keyPart + "\"\\n\\n\"",
       keyPart + "\"\n" + spaces(19) + "\n" + spaces(19) + "\"\n"},
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(PlainJSON(c.text, 120), c.plain) << c.name;
  }
  EXPECT_EQ(ColorJSON(keyPart + "\"a\\nb\"", 120), key("    \"server_key\"") + str("\"a") + "\n" +
                                                       spaces(19) + str("b\"") + noComma() + "\n");
}

TEST(JsonFormatStrings, ValuePastTheWidthContinuesAtHalfWidth) {
  // At width 20 the value starts at column 26: continuation lines start at column 11.
  const std::string keyPart = "\"" + repeat(22, 'k') + "\": ";
  EXPECT_EQ(PlainJSON(keyPart + "\"a\\nb\"", 20), keyPart + "\"a\n" + spaces(11) + "b\"\n");
}

struct WrapCase {
  std::string text;
  int keyColumn;
  int width;
  std::string expected;
};

TEST(JsonFormatMultiLines, WrapsOrReturnsWhole) {
  const std::string text = "abcdefghijklmno";
  const WrapCase cases[] = {
      // indent 2, first room 6, next room 5
      {text, 2, 10, "abcdef \n   ghijk \n   lmno"},
      {"abcdef", 2, 10, "abcdef"},
      {"abcdefg", 2, 10, "abcdef \n   g"},
      {"", 2, 10, ""},
      // first room 0: the value starts on the next line; indent is capped at width / 2
      {"abcdefghij", 18, 20, " \n" + spaces(11) + "abcdefg \n" + spaces(11) + "hij"},
      // no room to wrap: whole
      {text, 2, 5, text},
      {text, 119, 120, text},
      {text, 0, 0, text},
      {text, 0, -10, text},
      {text, -1, 120, text},
      {text, INT_MIN, 120, text},
      {text, INT_MAX, INT_MIN, text},
      {text, 0, INT_MAX, text},
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(multiLines(c.text, c.keyColumn, c.width), c.expected)
        << "keyColumn " << c.keyColumn << " width " << c.width;
  }
}

TEST(JsonFormatMultiLines, KeepsEveryByteWithinTheWidth) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  for (int width = -3; width <= 45; ++width) {
    for (int keyColumn = 0; keyColumn <= 45; ++keyColumn) {
      SCOPED_TRACE("keyColumn " + std::to_string(keyColumn) + " width " + std::to_string(width));
      const std::string out = multiLines(text, keyColumn, width);
      const int indent = std::min(keyColumn, width / 2);
      if (keyColumn > width - 2 || width - indent - 3 < 1) {
        EXPECT_EQ(out, text);
        continue;
      }
      std::vector<std::string> lines;
      for (size_t start = 0;;) {
        const size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      std::string joined;
      for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        const size_t column = i == 0 ? keyColumn : 0;
        if (i + 1 < lines.size()) {
          ASSERT_TRUE(line.ends_with(' '));
          line.pop_back();
        }
        EXPECT_LE(column + line.size(), static_cast<size_t>(width - 2));
        if (i > 0) {
          ASSERT_EQ(line.substr(0, indent + 1), spaces(indent + 1));
          line.erase(0, indent + 1);
        }
        joined += line;
      }
      EXPECT_EQ(joined, text);
    }
  }
}

TEST(JsonFormatDecode, UndoesOnlyTheThreeEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\\u0026b", "a&b"},
      {"\\u003ctag\\u003e", "<tag>"},
      {"\\u0026\\u0026", "&&"},
      {"\\\"q\\\" \\n \\u0027 \\u003C \\u002", "\\\"q\\\" \\n \\u0027 \\u003C \\u002"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(decodeEscapeText(text), expected) << text;
  }
}

TEST(JsonFormatRobustness, LongLineOfLineBreaksStaysLinear) {
  // The value starts far past the width; aligning 250000 continuation lines under it would
  // need more than a hundred gigabytes.
  const std::string text = "\"" + repeat(500000, 'k') + "\": \"" + [] {
    std::string breaks;
    for (int i = 0; i < 250000; ++i) breaks += "\\n";
    return breaks;
  }() + "\"";
  const std::string out = PlainJSON(text, 120);
  EXPECT_LT(out.size(), 40 * text.size());
  EXPECT_TRUE(out.starts_with(text.substr(0, 500004) + "\"\n" + spaces(61) + "\n"));
}

TEST(JsonFormatRobustness, GarbagePlainIsColourWithoutSequences) {
  // About 10 MB of lines made of JSON-like fragments and stray bytes, some of them very long.
  const std::string fragments[] = {"  \"key\": ", "[",       "{",    "},",  "],", "\"",
                                   "\\n",         "\\u0026", ",",    "// ", "#",  " ",
                                   ": ",          "true",    "null", "\t",  "\r"};
  uint64_t seed = 42;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(seed >> 33);
  };
  std::string text;
  while (text.size() < 10'000'000) {
    const size_t pick = next() % 24;
    if (pick < std::size(fragments)) {
      const size_t count = next() % 100 == 0 ? 20000 : 1;
      for (size_t i = 0; i < count; ++i) text += fragments[pick];
    } else if (pick < 20) {
      char byte = static_cast<char>(next() % 256);
      if (byte != '\033') text += byte;  // escapes of its own would look like colour
    } else {
      text += '\n';
    }
  }
  for (int width : {120, 7, 0}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const std::string colour = ColorJSON(text, width);
    ASSERT_TRUE(colour.ends_with("\n\n"));
    EXPECT_TRUE(withoutColour(colour) == PlainJSON(text, width) + "\n");
  }
}

}  // namespace
}  // namespace quorvelin
