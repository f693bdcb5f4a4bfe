#include "display/show_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/options.h"
#include "config/config_json.h"
#include "config/preprocess.h"
#include "display/json_format.h"

namespace quorvelin {
namespace {

constexpr uid_t kNobody = 65534;

// Gives only addresses and ports, so that kOneTunnelDisplay shows the defaults of the rest: empty
// strings, empty lists, a timeout of 0 and tls false.
const std::string kOneTunnel =
    R"({"tunnels": [{"listen": {"address": "0.0.0.0", "port": 443},
                     "connect": {"address": "127.0.0.1", "port": 80}}]})";

// The mono display of kOneTunnel, named "t.json".
const std::string kOneTunnelDisplay = R"(Configuration file: t.json
{
    "user": "",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "0.0.0.0",
                "port": 443,
                "certs": [],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": ""
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 80,
                "timeout": 0,
                "tls": false,
                "server-name": "",
                "certs": [],
                "server-verify": "",
                "ca": [],
                "custom": ""
            }
        }
    ]
}
)";

// The members are, in order, mono output, passphrases asked for in clear, and the user id the
// passphrase check goes by; 0 is root.
DisplayFlags mono() { return {true, false, 0}; }

// A tunnel whose listen and connect sides carry the given certificate entries.
std::string tunnelWithCerts(const std::string& listenCerts, const std::string& connectCerts) {
  return R"({"tunnels": [{"listen": {"certs": [)" + listenCerts + R"(]}, "connect": {"certs": [)" +
         connectCerts + "]}}]}";
}

// The passphrase goes into the JSON text unescaped, so it must not hold quotes, backslashes or
// control characters.
std::string entry(const std::string& passphrase) {
  return R"({"cert": "c.pem", "key": "k.pem", "passphrase": ")" + passphrase + R"("})";
}

TEST(ShowConfigDisplay, ShowsEveryFieldInOrderWithAbsentListsEmpty) {
  const std::string withNulls =
      R"({"tunnels": [{"listen": {"address": "0.0.0.0", "port": 443, "certs": null, "ca": null},
          "connect": {"address": "127.0.0.1", "port": 80, "certs": null, "ca": null}}]})";
  const std::string withEmpty =
      R"({"tunnels": [{"listen": {"address": "0.0.0.0", "port": 443, "certs": [], "ca": []},
          "connect": {"address": "127.0.0.1", "port": 80, "certs": [], "ca": []}}]})";
  // The file view has no PEM fields, so the run-time view's keys are ignored, whatever they hold.
  const std::string withRunTimeKeys =
      R"({"tunnels": [{"listen": {"address": "0.0.0.0", "port": 443, "ca_pem": "x",
          "Unknown": 1}, "connect": {"address": "127.0.0.1", "port": 80, "ca_pem": 5}}]})";
  for (const std::string& text : {kOneTunnel, withNulls, withEmpty, withRunTimeKeys}) {
    const ConfigDisplay display = displayConfig(text, "t.json", mono());
    EXPECT_FALSE(display.err) << display.err.text();
    EXPECT_EQ(display.refusal, "");
    EXPECT_EQ(display.output, kOneTunnelDisplay) << text;
  }
}

TEST(ShowConfigDisplay, TheTunnelsListItselfIsShownAsTheFileHasIt) {
  // A missing list and a null one both show as null, while an empty one stays [], unlike certs and
  // ca, which show as [] in all three cases.
  const struct {
    const char* text;
    const char* tunnels;
  } cases[] = {
      {"{}", R"(    "tunnels": null)"},
      {R"({"tunnels": null})", R"(    "tunnels": null)"},
      {R"({"tunnels": []})", R"(    "tunnels": [])"},
  };
  for (const auto& c : cases) {
    const std::string expected = std::string("Configuration file: t.json\n{\n") +
                                 "    \"user\": \"\",\n    \"group\": \"\",\n" + c.tunnels +
                                 "\n}\n";
    EXPECT_EQ(displayConfig(c.text, "t.json", mono()).output, expected) << c.text;
  }
}

TEST(ShowConfigDisplay, ColourFormEndsWithAnEmptyLineMonoFormHasNoEscapes) {
  // The line break after the JSON text must not add to the mono display, which still ends with a
  // single one after the closing brace.
  const std::string text = tunnelWithCerts(entry("secret"), entry("")) + "\n";
  const ConfigDisplay colour = displayConfig(text, "conf/t.json", {false, false, 0});
  const std::string header =
      "\033[1;1mConfiguration file: \033[0m\033[38;5;19mconf/t.json\033[0m\n";
  ASSERT_EQ(colour.output.substr(0, header.size()), header);
  EXPECT_EQ(colour.output.substr(colour.output.size() - 2), "\n\n");
  EXPECT_NE(colour.output.find("\033[38;5;33m\"******\"\033[0m"), std::string::npos);

  const ConfigDisplay plain = displayConfig(text, "conf/t.json", mono());
  EXPECT_EQ(plain.output.find('\033'), std::string::npos);
  EXPECT_EQ(plain.output.substr(plain.output.size() - 2), "}\n");
}

TEST(ShowConfigDisplay, RefusesTextsThePreprocessorOrTheDecoderRejects) {
  // The first two texts fail in the preprocessor, by a line that starts with a comma and an
  // include that cannot be opened. The others fail in the decoder, by a string for a number, an
  // object for a list and a missing closing brace.
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {"{\n,\"user\": \"a\"\n}", "Failed to preprocess configuration file: %s."},
      {"{\n%missing-part.json\n}", "Failed to preprocess configuration file: %s."},
      {R"({"tunnels": [{"listen": {"port": "443"}}]})", "Failed to parse configuration file: %s."},
      {R"({"tunnels": {}})", "Failed to parse configuration file: %s."},
      {R"({"user": "a")", "Failed to parse configuration file: %s."},
  };
  const std::string fileName = "no-such-dir/t.json";
  for (const auto& c : cases) {
    const ConfigDisplay display = displayConfig(c.text, fileName, mono());
    EXPECT_EQ(display.refusal, c.refusal) << c.text;
    EXPECT_TRUE(display.err) << c.text;
    EXPECT_EQ(display.output, "") << c.text;
  }
  // The underlying errors arrive unchanged, naming the file as given.
  std::string ignored;
  // Calling the preprocessor directly gives the expected error, so the test holds no copy of its
  // wording.
  const Error preprocessed = PreprocessJson(cases[0].text, fileName, ignored);
  EXPECT_EQ(displayConfig(cases[0].text, fileName, mono()).err.text(), preprocessed.text());
  EXPECT_NE(preprocessed.text().find(fileName), std::string::npos) << preprocessed.text();
  EXPECT_EQ(displayConfig(cases[2].text, fileName, mono()).err.text(),
            "json: cannot decode string into key tunnels[0].listen.port of type int32");
}

TEST(ShowConfigPassphrases, MaskedOneStarPerByteUnlessBlank) {
  const struct {
    std::string stored;
    std::string shown;
  } cases[] = {
      {"secret", "******"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", "******"},  // three two-byte characters
      {" a b ", "*****"},
      {"   ", "   "},
      {"", ""},
      {"\t \n", "\t \n"},
      {"\xE3\x80\x80", "\xE3\x80\x80"},  // U+3000, white space beyond ASCII
  };
  for (const auto& c : cases) {
    ShownConfig view;
    const std::string text = R"({"tunnels": [{"listen": {"certs": [{"passphrase": "x"}]}}]})";
    ASSERT_FALSE(decodeJson(text, view));
    view.Tunnels[0].Listen.Certs[0].Passphrase = c.stored;
    maskPassphrases(view);
    EXPECT_EQ(view.Tunnels[0].Listen.Certs[0].Passphrase, c.shown) << c.stored;
    EXPECT_EQ(hasPassphrase(view), c.stored != c.shown) << c.stored;
  }
}

TEST(ShowConfigPassphrases, EveryEntryOnBothSidesOfEveryTunnelIsMasked) {
  ShownConfig view;
  const std::string text = R"({"tunnels": [
      {"listen": {"certs": [{"passphrase": "ab"}, {"passphrase": "  "}, {"passphrase": "abc"}]},
       "connect": {"certs": [{"passphrase": "abcd"}]}},
      {"listen": {}, "connect": {"certs": [{"passphrase": ""}, {"passphrase": "a"}]}}]})";
  ASSERT_FALSE(decodeJson(text, view));
  maskPassphrases(view);
  const auto& first = view.Tunnels[0];
  const auto& second = view.Tunnels[1];
  EXPECT_EQ(first.Listen.Certs[0].Passphrase, "**");
  EXPECT_EQ(first.Listen.Certs[1].Passphrase, "  ");
  EXPECT_EQ(first.Listen.Certs[2].Passphrase, "***");
  EXPECT_EQ(first.Connect.Certs[0].Passphrase, "****");
  EXPECT_EQ(second.Connect.Certs[0].Passphrase, "");
  EXPECT_EQ(second.Connect.Certs[1].Passphrase, "*");
}

TEST(ShowConfigPassphrases, OnlyRootMayShowPassphrasesThatAreNotBlank) {
  const std::string refused = "Displaying pass phrases requires running as root.";
  // By row: user 65534 is refused "secret"; user 1000 is refused for the connect side although the
  // listen side is blank; blank values, or no certs at all, pass even for 65534; user 0 sees the
  // clear text; without the request the value is masked and the display goes through.
  const struct {
    std::string text;
    DisplayFlags flags;
    std::string refusal;
    std::string shown;  // the first "passphrase" member of the display, when there is one
  } cases[] = {
      {tunnelWithCerts(entry("secret"), ""), {true, true, kNobody}, refused, ""},
      {tunnelWithCerts(entry(" "), entry("secret")), {true, true, 1000}, refused, ""},
      {tunnelWithCerts(entry("  "), entry("")), {true, true, kNobody}, "", R"("passphrase": "  ")"},
      {kOneTunnel, {true, true, kNobody}, "", ""},
      {tunnelWithCerts(entry("secret"), ""), {true, true, 0}, "", R"("passphrase": "secret")"},
      {tunnelWithCerts(entry("secret"), ""),
       {true, false, kNobody},
       "",
       R"("passphrase": "******")"},
  };
  for (const auto& c : cases) {
    const ConfigDisplay display = displayConfig(c.text, "t.json", c.flags);
    EXPECT_EQ(display.refusal, c.refusal) << c.text;
    // This refusal comes without an underlying error, so a caller has to test refusal, not err, to
    // learn that there is nothing to show.
    EXPECT_FALSE(display.err) << c.text;
    if (!c.refusal.empty()) {
      EXPECT_EQ(display.output, "") << c.text;
      continue;
    }
    EXPECT_EQ(display.output.substr(0, 27), "Configuration file: t.json\n");
    const size_t at = display.output.find("\"passphrase\"");
    EXPECT_EQ(at == std::string::npos ? "" : display.output.substr(at, c.shown.size()), c.shown)
        << c.text;
  }
}

TEST(ShowConfigJson, MarkupBytesAreEscapedForTheFormatterWhichShowsThemAgain) {
  ShownConfig view;
  view.User = "a&b<c>";
  view.Group = std::string(100, '&');
  const std::string text = configJsonText(view);
  EXPECT_EQ(
      text, "{\n    \"user\": \"a\\u0026b\\u003cc\\u003e\",\n    \"group\": \"" + [] {
        std::string escaped;
        for (int i = 0; i < 100; ++i) escaped += "\\u0026";
        return escaped;
      }() + "\",\n    \"tunnels\": null\n}");
  // Shown decoded, and wrapped by its shown width: 102 bytes after a key column of 13 fit.
  const std::string shown = PlainJSON(text, 120);
  EXPECT_NE(shown.find("    \"user\": \"a&b<c>\",\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("    \"group\": \"" + std::string(100, '&') + "\",\n"), std::string::npos)
      << shown;
}

TEST(ShowConfigJson, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  ShownConfig view;
  view.User =
      "a\xFF"
      "b";
  EXPECT_EQ(configJsonText(view),
            "{\n    \"user\": \"a\xEF\xBF\xBD"
            "b\",\n    \"group\": \"\",\n    \"tunnels\": null\n}");
}

TEST(ShowConfigHeader, NamesTheFileInBothForms) {
  EXPECT_EQ(configHeader("conf/t.json", true), "Configuration file: conf/t.json\n");
  EXPECT_EQ(configHeader("/etc/q 100%d.json", false),
            "\033[1;1mConfiguration file: \033[0m\033[38;5;19m/etc/q 100%d.json\033[0m\n");
}

// Runs showConfig in a child process, as the run mode would, and collects what it writes.
class ShowConfigRun : public ::testing::Test {
 protected:
  // status stays -1 when the fork fails or a signal ends the child, so that neither passes for an
  // exit code.
  struct Result {
    int status = -1;
    std::string out;
    std::string err;
  };

  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string; dir_ is set only once it
    // has succeeded.
    std::string pattern = (std::filesystem::temp_directory_path() / "showcfg-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Readable for the unprivileged user some cases switch to.
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::filesystem::path path = std::filesystem::path(dir_) / name;
    // Only the direct parent gets its mode set. With "conf/parts/tunnels.json" that is parts; conf
    // gets its mode when a file is written straight into it.
    std::filesystem::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0755);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is set and its path handed out.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0644);
    return path.string();
  }

  // `prepare` runs in the child before showConfig, for a change of directory or of user.
  Result run(const std::string& file, bool monoFlag, bool passphraseFlag,
             const std::function<void()>& prepare = {}) {
    // Both files are opened before the fork, so parent and child share them, and a child that
    // gives up root keeps writing through descriptors it already has.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(::fileno(out), 1);
      ::dup2(::fileno(err), 2);
      if (prepare) prepare();
      configFile = file;
      optMono = monoFlag;
      optPassphrase = passphraseFlag;
      showConfig();
      // Reached only when showConfig returns. The child must end here, or it would go on running
      // the remaining tests as a second process.
      exitProcess(0);
    }
    Result result;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    }
    result.out = readBack(out);
    result.err = readBack(err);
    return result;
  }

  static std::string readBack(std::FILE* file) {
    std::string text;
    std::rewind(file);
    // c is an int so that a byte FF differs from EOF; the cast comes after the comparison.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
    std::fclose(file);
    return text;
  }

  static void becomeNobody(bool realToo) {
    // The group goes first: once root is given up, the process may no longer change its group
    // freely. Status 99 is not expected by any case, so a failed switch shows up as a failed test.
    if (::setgid(kNobody) != 0) exitProcess(99);
    // Called by root, setuid replaces the real, effective and saved ids, while seteuid leaves the
    // real id at 0.
    if ((realToo ? ::setuid(kNobody) : ::seteuid(kNobody)) != 0) exitProcess(99);
  }

  std::string dir_;
};

TEST_F(ShowConfigRun, DisplaysTheFileByTheNameItWasGiven) {
  write("conf/parts/tunnels.json", kOneTunnel);
  // The include is resolved from the directory of conf/t.json: the part lies in conf/parts, while
  // the child runs in dir_, which has no parts directory of its own.
  write("conf/t.json", "# the tunnels are kept apart\n%parts/tunnels.json\n");
  const Result result = run("conf/t.json", true, false, [this] {
    if (::chdir(dir_.c_str()) != 0) exitProcess(99);
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  std::string expected = kOneTunnelDisplay;
  // The first 26 characters are "Configuration file: t.json", without the line break.
  expected.replace(0, 26, "Configuration file: conf/t.json");
  EXPECT_EQ(result.out, expected);
}

TEST_F(ShowConfigRun, EachRefusalEndsWithStatusThreeBeforeTheHeader) {
  const std::string missing = dir_ + "/missing.json";
  const std::string badLine = write("bad-line.json", "{\n  ,\"user\": \"a\"\n}\n");
  const std::string badType = write("bad-type.json", R"({"user": 1})");
  std::string ignored;
  const Error lineError = PreprocessJson("{\n  ,\"user\": \"a\"\n}\n", badLine, ignored);
  const struct {
    std::string file;
    std::string err;
  } cases[] = {
      {missing, "ABORTED: Failed to read configuration file: " + missing +
                    ".\n         Error: open " + missing + ": no such file or directory.\n"},
      {badLine, "ABORTED: Failed to preprocess configuration file: " + badLine +
                    ".\n         Error: " + lineError.text() + ".\n"},
      {badType,
       "ABORTED: Failed to parse configuration file: " + badType +
           ".\n         Error: json: cannot decode number 1 into key user of type string.\n"},
  };
  for (const auto& c : cases) {
    const Result result = run(c.file, true, false);
    // run exits with 0 once showConfig returns, so a 3 means that showConfig ended the process
    // itself.
    EXPECT_EQ(result.status, 3) << c.file;
    EXPECT_EQ(result.out, "\n") << c.file;
    EXPECT_EQ(result.err, c.err) << c.file;
  }
  const Result colour = run(missing, false, false);
  EXPECT_EQ(colour.status, 3);
  EXPECT_EQ(colour.err,
            renderMessage(
                true, 3, false, "Failed to read configuration file: %s.", {missing},
                errorSentence(Error("open " + missing + ": no such file or directory"), false)));
}

TEST_F(ShowConfigRun, PassphrasesFollowTheRealUserIdNotTheEffectiveOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  const std::string file = write("t.json", tunnelWithCerts(entry("secret"), ""));

  const Result refused = run(file, true, true, [] { becomeNobody(true); });
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.out, "\n");
  EXPECT_EQ(refused.err, "ABORTED: Displaying pass phrases requires running as root.\n");

  // The effective id is now nobody but the real id is still 0, and the passphrase is shown; a
  // check of the effective id would refuse here.
  const Result shown = run(file, true, true, [] { becomeNobody(false); });
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  EXPECT_NE(shown.out.find("\"passphrase\": \"secret\""), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace quorvelin
