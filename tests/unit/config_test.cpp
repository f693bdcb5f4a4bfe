/*
 * Follows configuration text from JSON into a Config and back out again, comparing error messages
 * word for word. The early tests hand text straight to decodeJson, which checks syntax and types;
 * the later ones go through ReadConfigFile, which also reports file errors, follows includes,
 * refuses values out of range and collects unknown keys. Expected line numbers are counted within
 * the file that holds the key, so moving a line break in a test's text changes the expected
 * message.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "config/config_json.h"

namespace quorvelin {
namespace {

TEST(ConfigDecoding, KeysMatchExactlyFirstThenIgnoringCase) {
  Config config;
  // Two pairs of keys differ only in case: "User" and "user", "PORT" and "port". The exact
  // spelling must supply the value, so bob and 8443 are kept. The unknown list is passed over
  // without an error.
  const Error err = decodeJson(R"({"User": "alice", "user": "bob", "GROUP": "staff", "unknown": [1],
      "tunnels": [{"Listen": {"Address": "::1", "PORT": 443, "port": 8443},
                   "connect": {"address": "10.0.0.1", "port": 80, "TLS": true, "Timeout": -5}}]})",
                               config);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(config.User,
            "bob");  // an exact key wins over a case-insensitive one whatever the order
  EXPECT_EQ(config.Group, "staff");
  ASSERT_EQ(config.Tunnels.size(), 1u);
  const Tunnel& tunnel = config.Tunnels[0];
  EXPECT_EQ(tunnel.Listen.Port, 8443);
  EXPECT_TRUE(tunnel.Connect.ConnectTLS);
  // Decoding asks only whether the number fits the type, so -5 gets through here; ReadConfigFile
  // is what refuses a negative timeout.
  EXPECT_EQ(tunnel.Connect.Timeout, -5);
  // With no name in the input, the name is built from both ends; ::1 goes in without brackets.
  EXPECT_EQ(tunnel.Name(), "<::1:8443 -> 10.0.0.1:80>");
}

TEST(ConfigDecoding, WrongTypesAreErrorsNamingTheKeyPath) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The two timeouts lie one step outside the 32-bit range on either side. A refused number is
  // quoted in the message, a refused string is not, and a wrong type at the root has no key path,
  // so the message speaks of the configuration instead.
  const Case cases[] = {
      {R"({"tunnels": [{"listen": {"port": "443"}}]})",
       "json: cannot decode string into key tunnels[0].listen.port of type int32"},
      {R"({"tunnels": [{"listen": {"port": 1.5}}]})",
       "json: cannot decode number 1.5 into key tunnels[0].listen.port of type int32"},
      {R"({"tunnels": [{"connect": {"timeout": 2147483648}}]})",
       "json: cannot decode number 2147483648 into key tunnels[0].connect.timeout of type int32"},
      {R"({"tunnels": [{"connect": {"timeout": -2147483649}}]})",
       "json: cannot decode number -2147483649 into key tunnels[0].connect.timeout of type int32"},
      {R"({"tunnels": [{"connect": {"tls": "true"}}]})",
       "json: cannot decode string into key tunnels[0].connect.tls of type bool"},
      {R"({"tunnels": [{"listen": {"ca": "ca.pem"}}]})",
       "json: cannot decode string into key tunnels[0].listen.ca of type list"},
      {R"({"tunnels": {}})", "json: cannot decode object into key tunnels of type list"},
      {R"([1])", "json: cannot decode array into the configuration of type object"},
  };
  for (const Case& c : cases) {
    Config config;
    EXPECT_EQ(decodeJson(c.text, config).text(), c.expected) << c.text;
  }
}

TEST(ConfigDecoding, ThirtyTwoBitLimitsAndNullsAreAccepted) {
  Config config;
  // Set beforehand to show that a null leaves the field as it was instead of clearing it.
  config.User = "kept";
  ASSERT_FALSE(decodeJson(R"({"user": null, "tunnels": [null, {"listen": {"port": -2147483648},
      "connect": {"port": 2147483647, "certs": null, "ca": []}}]})",
                          config));
  EXPECT_EQ(config.User, "kept");
  // A null element still takes its place in the list, so the tunnel with the ports is at index 1.
  ASSERT_EQ(config.Tunnels.size(), 2u);
  EXPECT_EQ(config.Tunnels[1].Listen.Port, INT32_MIN);
  EXPECT_EQ(config.Tunnels[1].Connect.Port, INT32_MAX);
  // `present` tells an empty list from none: null certs count as not given, while "ca": [] counts
  // as given though it holds nothing.
  EXPECT_FALSE(config.Tunnels[1].Connect.Certs.present);
  EXPECT_TRUE(config.Tunnels[1].Connect.CACerts.present);
}

TEST(ConfigDecoding, SyntaxErrorsCarryTheReadersText) {
  Config config;
  const Error err = decodeJson("{\"user\": }", config);
  ASSERT_TRUE(err);
  // Only the start is compared, leaving the rest of the reader's wording free. Column 10 is the
  // closing brace, found where a value should stand.
  EXPECT_EQ(err.text().rfind("json: parse error at line 1, column 10", 0), 0u) << err.text();
}

TEST(ConfigWriting, ListsWrittenAsTheInputHeldThem) {
  Config config;
  ASSERT_FALSE(decodeJson(R"({"tunnels": [{"listen": {"ca": []}}]})", config));
  const Json written = toJson(config);
  const Json& listen = written["tunnels"][0]["listen"];
  // The empty list that was given comes back as a list, and the lists never given come back as
  // null, so writing keeps the difference that decoding recorded.
  EXPECT_TRUE(listen["ca"].is_array());
  EXPECT_TRUE(listen["certs"].is_null());
  EXPECT_TRUE(written["tunnels"][0]["connect"]["ca_pem"].is_null());
  std::string keys;
  for (const auto& [key, value] : written["tunnels"][0]["connect"].items()) keys += key + ",";
  // The input had no connect object, yet ten keys are written for it. Joining them into one string
  // makes a change of order fail as well as a missing key.
  EXPECT_EQ(keys, "address,port,timeout,tls,server-name,certs,server-verify,ca,ca_pem,custom,");
}

TEST(ConfigWriting, StringIndentsByFourAndFallsBackForUnencodableText) {
  Config config;
  config.User = "u";
  EXPECT_EQ(config.String(),
            "{\n    \"user\": \"u\",\n    \"group\": \"\",\n    \"tunnels\": null\n}");
  // The byte 0xff cannot occur in UTF-8, so this group has no JSON form; String() then gives a
  // plain listing with the byte unchanged.
  config.Group = "\xff";
  Tunnel tunnel;
  tunnel.Listen.Port = 1;
  config.Tunnels.push_back(tunnel);
  const std::string described = config.String();
  EXPECT_EQ(described.rfind("{user:u group:\xff tunnels:[{listen:{address: port:1 certs:[]", 0), 0u)
      << described;
}

// Gives each test an empty directory of its own and removes it afterwards. The process id in the
// name keeps test processes running side by side out of each other's files.
class ReadConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("quorvelin-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (directory_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the content is in the
    // file before the path is returned. An existing file of that name is replaced, which lets a
    // loop reuse one name.
    std::ofstream(path) << content;
    return path;
  }
  std::filesystem::path directory_;
};

TEST_F(ReadConfigFileTest, ReadsDecodesAndReportsFileErrors) {
  Config config;
  ASSERT_FALSE(config.ReadConfigFile(write("ok.json", R"({"user": "nobody"})")));
  EXPECT_EQ(config.User, "nobody");

  const std::string missing = (directory_ / "missing.json").string();
  const Error notThere = config.ReadConfigFile(missing);
  // notExist() singles out a missing file; a directory or a file with bad JSON is an error too,
  // but must not look like an absent configuration.
  EXPECT_TRUE(notThere.notExist());
  EXPECT_EQ(notThere.text(), "stat " + missing + ": no such file or directory");

  const Error isDirectory = config.ReadConfigFile(directory_.string());
  EXPECT_FALSE(isDirectory.notExist());
  EXPECT_EQ(isDirectory.text(), directory_.string() + " isn't a file");

  const Error badJson = config.ReadConfigFile(write("bad.json", "{\"tunnels\": [}"));
  EXPECT_TRUE(badJson);
  EXPECT_FALSE(badJson.notExist());
}

TEST_F(ReadConfigFileTest, UnreadableFileIsNotTakenForMissing) {
  // Root passes the permission check whatever the mode, so the open would succeed and the test
  // would fail for no fault of the code.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = write("locked.json", "{}");
  ::chmod(path.c_str(), 0);
  Config config;
  const Error err = config.ReadConfigFile(path);
  EXPECT_FALSE(err.notExist());
  // Looking up a file's status needs no read permission on it, so the failure comes at the open
  // and the message names that step.
  EXPECT_EQ(err.text(), "open " + path + ": permission denied");
}

// The service's own settings, refused where they are malformed with the line that sets them,
// through includes, comments and keys in another letter case; the original keys' messages stay.
TEST_F(ReadConfigFileTest, MalformedSettingsNameTheirLine) {
  write("tunnel.json",
        "{\"listen\": {\"port\": 1,\n"
        "  \"Proxy-Protocol-From\": [\"10.0.0.0/8\",\n"
        "      \"10.0.0.0/33\"]},\n"
        " \"connect\": {\"port\": 2}}\n");
  struct Case {
    std::string text;
    std::string error;
  };
  // The expected texts need the path before the file exists; write() later returns this same path
  // for "main.json".
  const std::string main = (directory_ / "main.json").string();
  const std::string included = (directory_ / "tunnel.json").string();
  const Case cases[] = {
      {"{\n# a comment\n\"drain-timeout\": -1\n}",
       "drain-timeout: -1 is no number of seconds; 0 or more (line 3 of file " + main + ")"},
      {"{\"tunnels\": [{\"listen\": {\"max-handshakes\": -1}}]}",
       "tunnels[0].listen.max-handshakes: -1 is no number of handshakes; 0 or more (line 1 of "
       "file " +
           main + ")"},
      {"{\"tunnels\": [{\"connect\": {\"port\": 2,\n \"timeout\": -5}}]}",
       "tunnels[0].connect.timeout: -5 is no number of seconds; 0 or more (line 2 of file " + main +
           ")"},
      {"{\"Stop-Drain\": -30}",
       "stop-drain: -30 is no number of seconds; 0 or more (line 1 of file " + main + ")"},
      {"{\"tunnels\": [\n {\"listen\": {\"port\": 1}, \"connect\": {\"port\": 2}},\n"
       " {\"connect\": {\"port\": 2,\n   \"proxy-protocol\": 3}}]}",
       "tunnels[1].connect.proxy-protocol: 3 is no PROXY protocol version; 1 or 2, or 0 for none "
       "(line 4 of file " +
           main + ")"},
      {"{\"tunnels\": [\n%tunnel.json\n]}",
       "tunnels[0].listen.proxy-protocol-from[1]: \"10.0.0.0/33\" is no address or address block "
       "(line 3 of file " +
           included + ")"},
      {"{\"tunnels\": [{\n\"idle-timeout\": \"1h\"}]}",
       "json: cannot decode string into key tunnels[0].idle-timeout of type int32 (line 2 of "
       "file " +
           main + ")"},
      {"{\"tunnels\": [{\"listen\":\n {\"proxy-protocol-from\": [\"::1\", 7]}}]}",
       "json: cannot decode number 7 into key tunnels[0].listen.proxy-protocol-from[1] of type "
       "string (line 2 of file " +
           main + ")"},
      {"{\"tunnels\": [{\n\"listen\": {\"port\": \"1\"}}]}",
       "json: cannot decode string into key tunnels[0].listen.port of type int32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    EXPECT_EQ(config.ReadConfigFile(write("main.json", c.text)).text(), c.error);
  }
}

// A misspelt key must be named with its line, or a listener meant for TLS would serve plain TCP
// without a word; keys matched in another letter case are no misspelling.
TEST_F(ReadConfigFileTest, UnknownKeysAreCollectedWithTheirLine) {
  // "CA" is a known key in another case and stays unreported, while "tsl" is reported although its
  // value is null.
  write("tunnel.json",
        "{\"Listen\": {\"port\": 1,\n"
        "  \"cert\": [{\"cert\": \"a.pem\"}]},\n"
        " \"connect\": {\"port\": 2, \"CA\": null, \"tsl\": null}}\n");
  const std::string main = write("main.json",
                                 "{\"tunnels\": [\n"
                                 "%tunnel.json\n"
                                 "],\n"
                                 "\"USER\": \"nobody\", \"colour\": {\"deep\": 1}}\n");
  const std::string included = (directory_ / "tunnel.json").string();
  Config config;
  // Unknown keys do not fail the read; they are only gathered in IgnoredKeys for the caller to
  // report.
  ASSERT_FALSE(config.ReadConfigFile(main));
  std::vector<std::string> shown;
  for (const Config::IgnoredKey& key : config.IgnoredKeys) shown.push_back(key.path + key.place);
  // The order follows the text with the include put in its place, so both keys of the included
  // file precede "colour". An unknown key is listed once, without what lies beneath it: neither
  // "deep" nor the "cert" inside the misspelt list appears.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "tunnels[0].listen.cert (line 2 of file " + included + ")",
                       "tunnels[0].connect.tsl (line 3 of file " + included + ")",
                       "colour (line 4 of file " + main + ")",
                   }));
  EXPECT_EQ(config.User, "nobody");
  EXPECT_TRUE(config.Tunnels[0].Listen.Certs.empty());

  // The same Config is read into again, so keys left from the first file would show up here if a
  // read did not start the list afresh.
  ASSERT_FALSE(config.ReadConfigFile(write("clean.json", R"({"user": "nobody"})")));
  EXPECT_TRUE(config.IgnoredKeys.empty());
}

}  // namespace
}  // namespace quorvelin
