/*
 * Pins down how PreprocessJson turns a configuration text into one line: it drops comment lines,
 * glues lines that end in a backslash to the next, splices in files named after a percent sign,
 * and refuses a line whose first delimiter can't follow the text before it. Texts held in memory
 * go through preprocessed or preprocessFailure, mostly from tables of cases. PreprocessIncludes
 * instead writes real files first, then hands the text of one of them to PreprocessJson together
 * with its path. checkJsonError, the check of a single line, has a table of its own. Random and
 * very large texts at the end cover termination and speed.
 */
#include "config/preprocess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "support/run_as.h"
#include "support/temp_dir.h"

namespace quorvelin {
namespace {

// Needs no file behind it: the texts used with it hold no include line that gets resolved, so the
// name serves just for the error messages, which quote it as given.
const std::string kFileName = "conf/test.json";

// Works from left to right on matches that don't overlap, and doesn't search what it has put in.
// The searched text must not be empty: find would then match at the start position again and again
// without moving on.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string replaced;
  size_t start = 0;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
    replaced.append(text.substr(start, pos - start)).append(to);
    start = pos + from.size();
  }
  // Adds what follows the last match; with no match, start is still 0 and this is the whole text.
  return replaced.append(text.substr(start));
}

// Preprocesses text that must pass and returns the output.
std::string preprocessed(std::string_view text, const std::string& fileName = kFileName) {
  std::string result;
  const Error err = PreprocessJson(text, fileName, result);
  // An EXPECT, since the ASSERT macros return without a value and can't stand in a function that
  // returns a string. The caller's comparison runs as well and names the case.
  EXPECT_FALSE(err) << err.text();
  return result;
}

// Preprocesses text that must fail and returns the error; the result is left alone.
Error preprocessFailure(std::string_view text, const std::string& fileName = kFileName) {
  // A marker that no preprocessing would produce, so that a result cleared or partly filled before
  // the error shows up.
  std::string result = "untouched";
  const Error err = PreprocessJson(text, fileName, result);
  EXPECT_TRUE(err);
  EXPECT_EQ(result, "untouched");
  return err;
}

// Space, tab and CR go from the end of a line, while leading white space stays. Lines joined by a
// backslash form a group: each line after the first loses as many characters as the first line of
// the group determines, whatever those characters are.
TEST(PreprocessJson, Output) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The cut runs through the third quote of the group's first line. With "custom" that quote has
  // index 14, so 15 characters go from the next line, just its indentation. With fewer quotes, or
  // a fourth piece ending in a backslash, the cut runs through the first quote. Without a quote it
  // is the kept length plus one: "[1," has 3 characters, so 4 go. In the group of three lines the
  // first line sets the cut to 2; the second line's own quote would give 3 and eat the quote
  // before z.
  const Case cases[] = {
      {"lines joined", "{\n  \"user\": \"nobody\"\n}", "{  \"user\": \"nobody\"}"},
      {"empty file", "", ""},
      {"final line feed", "[\n1\n]\n", "[1]"},
      {"trailing space, tab and CR dropped, leading kept", "{ \t\r\n\t\"a\": 1 \t\n}",
       "{\t\"a\": 1}"},
      {"other trailing white space kept", "[1\v\n]", "[1\v]"},
      {"comment lines dropped", "# top\n{\n  // inner\n\t#\n  \"a\": 1\n}", "{  \"a\": 1}"},
      {"comment after Unicode white space", "[\n\xC2\xA0\xE3\x80\x80# c\n1]", "[1]"},
      {"continued text value cut after third quote",
       "{\n    \"custom\": \"minVersion: 1.2; \\\n               maxVersion: 1.3\"\n}",
       "{    \"custom\": \"minVersion: 1.2;maxVersion: 1.3\"}"},
      {"continued list cut after third quote",
       "{\n    \"ca\": [\"a.pem\", \\\n            \"b.pem\"]\n}",
       "{    \"ca\": [\"a.pem\",\"b.pem\"]}"},
      {"fourth piece ending in backslash: cut after first quote", "[\n\"a\", \"b\\ \\\n XYZ\"]",
       "[\"a\", \"b\\XYZ\"]"},
      {"two quotes: cut after first quote", "[\n\"a\", 1, \\\n xy2]", "[\"a\", 1,xy2]"},
      {"no quote: cut after the line's end", "[1, \\\n    2]", "[1,2]"},
      {"group of three lines", "[\"x\", \\\n  \"y\", \\\n  \"z\"]", "[\"x\",\"y\",\"z\"]"},
      {"comment line inside a group is text",
       "{\n  \"custom\": \"a; \\\n             #b; \\\n             c\"\n}",
       "{  \"custom\": \"a;#b;c\"}"},
      {"percent line inside a group is text",
       "{\n  \"custom\": \"a; \\\n             %b; \\\n             c\"\n}",
       "{  \"custom\": \"a;%b;c\"}"},
      {"last line of a group is not judged", "[1, \\\n    :2]", "[1,:2]"},
      {"short continuing line leaves nothing", "{\n  \"a\": \"x \\\ny \\\n        z\"\n}",
       "{  \"a\": \"xz\"}"},
      {"blank line ends a group with nothing", "[1, \\\n\n2]", "[1,2]"},
      {"text ends inside a group", "[1, \\\n    2, \\", "[1,2,"},
      {"white space beyond the backslash keeps it", "[1, \\\v\n       2]", "[1, \\\v2]"},
      {"null as the last member", "{\n    \"tunnels\": null\n}", "{    \"tunnels\": null}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preprocessed(c.text), c.expected) << c.name;
    // The expected text stays the same because the CR falls to the trimming at the line's end. A
    // backslash before it therefore still continues the line.
    EXPECT_EQ(preprocessed(replaceAll(c.text, "\n", "\r\n")), c.expected) << c.name << " (CR LF)";
  }
}

// Numbers count the lines of the input, so comments, blank lines and the lines inside a group all
// count. The first line of a group and those that continue it further are judged, but its last
// line is not: ":2, \" in the second line is refused here, while ":2]" in the same place passes in
// the Output test. Brackets aren't paired either: the surplus ] in the sixth case passes, and the
// error comes from the quote after it.
TEST(PreprocessJson, DelimiterErrorsNameLineAndFile) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {": 1", "Invalid colon (:) in line 1 of file conf/test.json"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}",
       "Invalid quotatine mark (\") in line 3 of file conf/test.json"},
      {"# c\n\n{\n// c\n  {", "Invalid left delimiter ({[) in line 5 of file conf/test.json"},
      {"{\r\n  \"a\": 1\r\n  ,\r\n\r\n  :", "Invalid colon (:) in line 5 of file conf/test.json"},
      {"true\n, 1", "Invalid comma (,) in line 2 of file conf/test.json"},
      {"[\"a\"\n]\n]\n\"b\"", "Invalid quotatine mark (\") in line 4 of file conf/test.json"},
      {"{\n  \"a\": [ \\\n   , \\\n", "Invalid comma (,) in line 3 of file conf/test.json"},
      {"[1, \\\n    :2, \\\n3]", "Invalid colon (:) in line 2 of file conf/test.json"},
      {"[1,\n] \\\n]", "Invalid right delimiter (}]) in line 2 of file conf/test.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preprocessFailure(c.text).text(), c.expected) << c.text;
  }
}

// The line's first character after white space counts if it is a delimiter; otherwise the line
// passes. It is compared with the last character of the text so far, again past white space,
// Unicode's included. For example, a colon needs a quote before it, and a comma or right delimiter
// takes a digit, a quote, a closing bracket or a literal.
TEST(CheckJsonError, FirstDelimiterAgainstTextSoFar) {
  const std::string quote = "Invalid quotatine mark (\") in line 7 of file dir/c.json";
  const std::string colon = "Invalid colon (:) in line 7 of file dir/c.json";
  const std::string comma = "Invalid comma (,) in line 7 of file dir/c.json";
  const std::string left = "Invalid left delimiter ({[) in line 7 of file dir/c.json";
  const std::string right = "Invalid right delimiter (}]) in line 7 of file dir/c.json";
  struct Case {
    std::string textSoFar;
    std::string line;
    std::string expected;  // empty: accepted
  };
  // An empty text so far accepts each delimiter but the colon. Literals count in any letter case,
  // and "[nul" is no literal. Before a comma, a text so far of just true or null is refused, even
  // with white space around it, while a lone false passes.
  const Case cases[] = {
      {"x", " \t\xC2\xA0", ""},
      {"{", "x", ""},
      {"\"a\"", "1", ""},
      {"", "\"a\"", ""},
      {"{", "  \"a\"", ""},
      {"[1,", "\"a\"", ""},
      {"\"a\":", "\"b\"", ""},
      {"[", "\"b\"", ""},
      {"\"a\"", "\"b\"", quote},
      {"1", "\"b\"", quote},
      {"{\xC2\xA0\t ", "\"a\"", ""},
      {"\"a\"", ": 1", ""},
      {"\"a\" \t", ":", ""},
      {"", ":", colon},
      {" \t", ":", colon},
      {"{", ":", colon},
      {"{", "\xE3\x80\x80:", colon},
      {"", ",", ""},
      {"[1", ",", ""},
      {"[9", ",", ""},
      {"\"a\"", ",", ""},
      {"[]", ",", ""},
      {"{}", ",", ""},
      {"{", ",", comma},
      {"[a", ",", comma},
      {"[ TRUE", ",", ""},
      {"[fAlSe", ",", ""},
      {"false", ",", ""},
      {"true", ",", comma},
      {"  true \t", ",", comma},
      {"[null", ",", ""},
      {"null", ",", comma},
      {"[nul", ",", comma},
      {"", "{", ""},
      {"[1,", "{", ""},
      {"\"a\":", "[", ""},
      {"[", "[", ""},
      {"{", "{", left},
      {"\"a\"", "[", left},
      {"1", "{", left},
      {"", "}", ""},
      {"[1", "]", ""},
      {"{\"a\": \"b\"", "}", ""},
      {"[", "]", ""},
      {"{", "}", ""},
      {"[[]", "]", ""},
      {"[{}", "]", ""},
      {"{\"a\": True", "}", ""},
      {"{\"a\": false", "}", ""},
      {"{\"a\": null", "}", ""},
      {"{\"a\": NULL \t", "}", ""},
      {"[1,", "]", right},
      {"{\"a\":", "}", right},
      {"[a", "]", right},
  };
  for (const Case& c : cases) {
    const Error err = checkJsonError(c.textSoFar, c.line, "dir/c.json", 7);
    EXPECT_EQ(err.text(), c.expected) << "text so far: " << c.textSoFar << ", line: " << c.line;
    // Checked apart from the text, so that an error with an empty message can't pass for
    // acceptance.
    EXPECT_EQ(static_cast<bool>(err), !c.expected.empty());
  }
}

// Files in a fresh directory of their own, removed afterwards.
class PreprocessIncludes : public PrivateDirTest {
 protected:
  PreprocessIncludes() : PrivateDirTest("pp-test-") {}

  // Runs the named file through PreprocessJson as a reader of it would.
  Error run(const std::string& name, std::string& result) const {
    // The full path goes in as the file name because include lines are resolved against its
    // directory and errors quote it.
    return PreprocessJson(readFile(at(name)), at(name), result);
  }

  // For files that must fail. If one passes, the message shows the result that came out instead.
  Error failure(const std::string& name) const {
    std::string result;
    const Error err = run(name, result);
    EXPECT_TRUE(err) << "result: " << result;
    return err;
  }
};

TEST_F(PreprocessIncludes, SplicesFilesRelativeToEachIncludingFile) {
  write("main.json", "{\n  \"tunnels\": [\n%sub/tunnels.json//\n  ]\n}");
  // more.json exists just in sub, so this include works only if it is resolved against
  // sub/tunnels.json and not against main.json. The slashes after the name in main.json are
  // dropped.
  write("sub/tunnels.json", "    {\"a\": 1},\n%more.json\n");
  write("sub/more.json", "# more\n    {\"b\": 2}");
  std::string result;
  const Error err = run("main.json", result);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result, "{  \"tunnels\": [    {\"a\": 1},    {\"b\": 2}  ]}");
}

// A cycle is a file that includes itself, directly or through others. Here item.json is finished
// before it is named again, so it may be spliced in twice.
TEST_F(PreprocessIncludes, SameFileTwiceIsNoCycle) {
  write("main.json", "[\n%item.json\n,\n%item.json\n]");
  write("item.json", "1");
  std::string result;
  const Error err = run("main.json", result);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result, "[1,1]");
}

TEST_F(PreprocessIncludes, IncludedFileIsJudgedOnItsOwnText) {
  // Its first line would be refused after the including file's text; the including file's next
  // line is judged against the included text.
  write("main.json", "[\n  \"a\"\n%part.json\n  \"c\"\n]");
  write("part.json", "{\"b\": 1}");
  EXPECT_EQ(failure("main.json").text(),
            "Invalid quotatine mark (\") in line 4 of file " + at("main.json"));

  // A right delimiter may follow the } that part.json brought in, so this version runs to the end.
  // The output shows that nothing, not even a comma, is put between the including text and the
  // included one.
  write("main.json", "[\n  \"a\"\n%part.json\n  ]");
  std::string result;
  const Error err = run("main.json", result);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result, "[  \"a\"{\"b\": 1}  ]");
}

TEST_F(PreprocessIncludes, ErrorsNameTheIncludedFileAndItsLine) {
  // No directory sub is created: the dots must be resolved in the text of the path, since the
  // system would fail on the missing directory. The error then quotes the shortened path.
  write("main.json", "[\n%./sub/../part.json\n]");
  write("part.json", "1\n:");
  EXPECT_EQ(failure("main.json").text(), "Invalid colon (:) in line 2 of file " + at("part.json"));
}

TEST_F(PreprocessIncludes, MissingFilesKeepTheirMeaning) {
  struct Case {
    std::string line;
    std::string joined;
  };
  const Case cases[] = {
      {"%missing.json", at("missing.json")},
      {"%nodir/x.json", at("nodir/x.json")},
      {"% part.json", at(" part.json")},
  };
  // Makes the third case meaningful: if the space after the percent sign were skipped, this file
  // would be found and no error would come.
  write("part.json", "1");
  for (const Case& c : cases) {
    write("main.json", "[\n" + c.line + "\n]");
    const Error err = failure("main.json");
    EXPECT_TRUE(err.notExist()) << c.line;
    EXPECT_EQ(err.text(), "stat " + c.joined + ": no such file or directory");
  }
}

TEST_F(PreprocessIncludes, DirectoryIsNotAFile) {
  write("sub/x.json", "1");
  write("main.json", "[\n%sub//\n]");
  const Error err = failure("main.json");
  EXPECT_EQ(err.text(), at("sub") + " isn't a file");
  EXPECT_FALSE(err.notExist());

  // A percent sign alone leaves an empty name, which resolves to the directory of the including
  // file.
  write("main.json", "%");
  EXPECT_EQ(failure("main.json").text(), dir_ + " isn't a file");
}

TEST_F(PreprocessIncludes, NameWithNulByteIsRefused) {
  // The system would read the name only up to the NUL and splice in part.json.
  write("part.json", "1");
  // The length is given because construction from a plain literal would stop at the NUL. It counts
  // 2 characters for the first line, 10 for %part.json, the NUL, x, a line feed and the bracket:
  // 16. The name below has 9 + 1 + 1 = 11.
  write("main.json", std::string("[\n%part.json\0x\n]", 16));
  const Error err = failure("main.json");
  EXPECT_EQ(err.text(), "stat " + at(std::string("part.json\0x", 11)) + ": invalid argument");
  EXPECT_FALSE(err.notExist());
}

// Reading a FIFO waits for a writer that may never come, and a device may never end.
TEST_F(PreprocessIncludes, OnlyRegularFilesAreIncluded) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  // The relative target is resolved from the link's own directory, where the FIFO lies.
  std::filesystem::create_symlink("fifo", at("link-to-fifo"));
  const std::string socketPath = at("socket");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes the closing NUL along. The bind then creates the
  // socket's file at this path.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string line;
    std::string joined;
  };
  // Absolute names are taken as they are, not joined to the directory of main.json. The error
  // quotes the path from the include line, so the link appears under its own name.
  const Case cases[] = {
      {"%fifo", at("fifo")},         {"%link-to-fifo", at("link-to-fifo")},
      {"%socket", socketPath},       {"%/dev/zero", "/dev/zero"},
      {"%/dev/null//", "/dev/null"}, {"%/dev/stdin", "/dev/stdin"},
  };
  for (const Case& c : cases) {
    write("main.json", "[\n" + c.line + "\n]");
    const Error err = failure("main.json");
    EXPECT_EQ(err.text(), c.joined + " isn't a regular file") << c.line;
    EXPECT_FALSE(err.notExist()) << c.line;
  }
  ::close(fd);
}

TEST_F(PreprocessIncludes, FileWithoutReadPermission) {
  write("secret.json", "1");
  ASSERT_EQ(::chmod(at("secret.json").c_str(), 0), 0);
  write("main.json", "[\n%secret.json\n]");
  // Read before any change of user, so that secret.json is the one file the attempt itself has to
  // open.
  const std::string text = readFile(at("main.json"));
  const auto attempt = [&] {
    std::string result;
    const Error err = PreprocessJson(text, at("main.json"), result);
    // The flag is folded into the text because the attempt hands back a single string, also when
    // it runs as another user.
    return err.text() + (err.notExist() ? " (taken for missing)" : "");
  };
  // Root passes any permission check; an ordinary user meets it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // The other user must be able to search the directory. Then stat succeeds even on a file with
  // mode 0, and the refusal comes from open, as the expected text says.
  const std::string failure = ::geteuid() == 0 ? runAs(nobodyIds(), attempt) : attempt();
  EXPECT_EQ(failure, "open " + at("secret.json") + ": permission denied");
}

// The bound counts every file each time it is spliced in, comments and all; reaching it is fine.
TEST_F(PreprocessIncludes, IncludedTextIsBoundedAt64MiB) {
  constexpr off_t kMiB = 1 << 20;
  // Sparse files: a comment line of NUL bytes.
  const auto sparse = [&](const std::string& name, off_t size) {
    // truncate extends the file with zero bytes that take up next to no disk space. Without a line
    // feed among them, the whole file is one comment line and adds nothing to the output.
    write(name, "#");
    ASSERT_EQ(::truncate(at(name).c_str(), size), 0) << name;
  };
  sparse("64MiB.json", 64 * kMiB);
  // The cast matters: shifting a plain int by 40 is undefined. One TiB would take far too long to
  // read whole, so the refusal has to come early.
  sparse("huge.json", off_t{1} << 40);
  write("one.json", "1");

  std::string result;
  write("main.json", "[\n%64MiB.json\n]");
  const Error fits = run("main.json", result);
  EXPECT_FALSE(fits) << fits.text();
  EXPECT_EQ(result, "[]");

  // The first include uses up the bound exactly, so the single byte of one.json exceeds it. The
  // error names the line of the include that went over.
  write("main.json", "[\n%64MiB.json\n%one.json\n]");
  EXPECT_EQ(failure("main.json").text(), "Included text over 64 MiB (" + at("one.json") +
                                             ") in line 3 of file " + at("main.json"));

  // Refused after 64 MiB of it, not read to its end.
  write("main.json", "[\n%huge.json\n]");
  EXPECT_EQ(failure("main.json").text(), "Included text over 64 MiB (" + at("huge.json") +
                                             ") in line 2 of file " + at("main.json"));
}

// Forty levels, each including the next twice: 2^40 copies of the last file. Its 22nd copy of
// 3 MiB passes 64 MiB; copies come in pairs, so that is the second line of the level above it.
TEST_F(PreprocessIncludes, FanOutIsRefusedAtTheBound) {
  constexpr int kLevels = 40;
  for (int level = 0; level < kLevels; ++level) {
    const std::string next = "level" + std::to_string(level + 1) + ".json";
    write("level" + std::to_string(level) + ".json", "%" + next + "\n%" + next + "\n");
  }
  // A comment, so that the copies count towards the bound but leave the output empty. 21 copies
  // make 63 MiB and 42 bytes; the small level files add far too little to close the gap to 64 MiB,
  // and the 22nd copy goes past it.
  write("level" + std::to_string(kLevels) + ".json", "# " + std::string(3 << 20, 'x'));
  EXPECT_EQ(failure("level0.json").text(),
            "Included text over 64 MiB (" + at("level" + std::to_string(kLevels) + ".json") +
                ") in line 2 of file " + at("level" + std::to_string(kLevels - 1) + ".json"));
}

TEST_F(PreprocessIncludes, CyclesAreRefusedAtTheClosingInclude) {
  write("self.json", "[\n%self.json\n]");
  EXPECT_EQ(failure("self.json").text(),
            "Include cycle (" + at("self.json") + ") in line 2 of file " + at("self.json"));

  // Through two other files, the last one naming the first through a link.
  write("a.json", "[\n%b.json\n]");
  write("b.json", "1,\n%c.json");
  write("c.json", "# back\n%link.json");
  std::filesystem::create_symlink("a.json", at("link.json"));
  EXPECT_EQ(failure("a.json").text(),
            "Include cycle (" + at("link.json") + ") in line 2 of file " + at("c.json"));
}

TEST_F(PreprocessIncludes, CycleBelowATextWithoutFile) {
  write("self.json", "[\n%self.json\n]");
  std::string result;
  // The text needs no file at the path it is given, which serves for resolving its includes.
  // self.json is therefore entered once without complaint, and its own include closes the cycle.
  const Error err = PreprocessJson("%self.json", at("none/../x.json"), result);
  EXPECT_EQ(err.text(),
            "Include cycle (" + at("self.json") + ") in line 2 of file " + at("self.json"));
}

// Outputs made only of pieces of input lines: never longer than the input, never a line feed.
TEST(PreprocessJson, GarbageGivesAResultOrAnError) {
  // The line feed stands twice to be drawn twice as often, which gives more short lines. Two
  // pieces are broken UTF-8, and the NUL is built by count because a literal would give an empty
  // string.
  const std::string pieces[] = {"{",
                                "}",
                                "[",
                                "]",
                                "\"",
                                ":",
                                ",",
                                " \\",
                                "\\",
                                "#",
                                "//",
                                "%x",
                                "% ",
                                "\r",
                                "\n",
                                "\n",
                                "\t",
                                "\v",
                                "\xC2\xA0",
                                "\xE2\x80",
                                "\xE3\x80\x80",
                                std::string(1, '\0'),
                                "\xFF",
                                "true",
                                "NULL",
                                "1"};
  // A fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    std::string result;
    // The directory doesn't exist, so an include that is reached ends in an error. A successful
    // result is thus made from the input alone, without which the length limit below would not
    // hold. Errors are fine here; what counts is that the call returns.
    if (PreprocessJson(text, "/nonexistent-dir/x.json", result)) continue;
    EXPECT_LE(result.size(), text.size());
    EXPECT_EQ(result.find('\n'), std::string::npos);
  }
}

// Each about 10 MB; a check that looked at the whole output per line would never finish.
TEST(PreprocessJson, LargeInputs) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases;

  // Each line has 26 characters, which makes about 385,000 lines to be judged, each against all
  // the output before it.
  std::string lines = "[\n";
  while (lines.size() < 10'000'000) lines += "  {\"k\": 1, \"v\": \"value\"},\n";
  lines += "  {\"k\": 2}\n]";
  cases.push_back({"many lines", lines, replaceAll(lines, "\n", "")});

  // Vertical tabs count as white space for the check but aren't trimmed from the line's end, so
  // all five million stay at the front of the output. Skipping them anew for each line would take
  // far too long.
  const std::string spaces(5'000'000, '\v');
  cases.push_back(
      {"leading white space", spaces + "\n" + lines, spaces + replaceAll(lines, "\n", "")});

  std::string longLine = "[";
  while (longLine.size() < 10'000'000) longLine += "\"abc\",";
  longLine += "1]";
  cases.push_back({"one long line", longLine, longLine});

  // The third quote of this line has index 6, so the cut is 7, the indentation of the lines added
  // below. Just bcd is left of each, and as it starts with no delimiter it passes the check.
  std::string group = "{\"v\": \"a \\\n";
  std::string joined = "{\"v\": \"a";
  while (group.size() < 10'000'000) {
    group += "       bcd \\\n";
    joined += "bcd";
  }
  group += "       e\"\n}";
  joined += "e\"}";
  cases.push_back({"one long group", group, joined});

  for (const Case& c : cases) {
    EXPECT_EQ(preprocessed(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvelin
