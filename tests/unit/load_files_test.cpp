/*
 * Checks how the credential files named in a tunnel configuration are found, read, decrypted and
 * reported. Most tests write PEM files into a private directory, build a Config in memory, run
 * loadCredentials on it and compare both the changed Config and the exact text on standard error.
 * Typed pass phrases come through a pipe, and prompts and warnings end up in one string, so their
 * order is checked too. Expected error texts are mostly taken from X509KeyPair itself, run on the
 * same inputs. The keys are made once per test suite and the files are written anew for each test;
 * the last tests run the wrapper that works on global variables.
 */
#include "config/load_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/options.h"
#include "config/config_json.h"
#include "config/keypair.h"
#include "config/password.h"
#include "support/captured_stderr.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace quorvelin {
namespace {

// Compared as a whole text, both when the encrypted key is chosen and when the prompt tests build
// their expected output.
constexpr char kPasswordIncorrect[] = "x509: decryption password incorrect";
// Has to agree with the addresses and ports that tunnelWith sets; a test that changes a port and
// expects a label spells the label out itself.
constexpr char kLabel[] = "<127.0.0.1:8443 -> 127.0.0.1:8080>";

// Since 7 and 256 share no factor, each run of 256 bytes holds every byte value once, zero and
// newline included, and 1024 bytes make four such runs. Neighbouring bytes always differ, so the
// dashes that open a PEM block can't occur.
std::string binaryBytes() {
  std::string bytes;
  for (int i = 0; i < 1024; ++i) bytes += static_cast<char>(i * 7 % 256);
  return bytes;
}

std::string warning(const std::string& text) { return "WARNING: " + text + "\n"; }

// The nine spaces put "Error" under the first letter after "WARNING: ", which is nine characters
// long.
std::string warning(const std::string& text, const std::string& error) {
  return "WARNING: " + text + "\n         Error: " + error + ".\n";
}

// Gets the expected error by building the same pair directly, so the tests check that the loader
// passes the text on and don't fix its wording. An Error counts as true when it holds a failure; a
// pair that builds after all fails the calling test here.
std::string buildError(const std::string& certPem, const std::string& keyPem,
                       const std::string& passphrase = "") {
  CertificatePair pair;
  const Error err = X509KeyPair(certPem, keyPem, passphrase, pair);
  EXPECT_TRUE(err) << "the pair was expected not to build";
  return err.text();
}

// Sets present by hand, because filling items alone leaves that flag as it was. An empty vector
// therefore gives a list that is present but has no entries.
template <typename T>
List<T> listOf(std::vector<T> items) {
  List<T> list;
  list.items = std::move(items);
  list.present = true;
  return list;
}

// The fields are filled by position: both file names, then both PEM texts, then the pass phrase.
// The PEM texts start empty, so whatever they hold after a load came from the files.
CertKeyPair pairOf(std::string cert, std::string key, std::string passphrase = "") {
  return {std::move(cert), std::move(key), "", "", std::move(passphrase), {}, {}};
}

// Leaves ConnectTLS alone, so the connect side stays plain and its credentials are ignored until a
// test switches TLS on.
Tunnel tunnelWith(List<CertKeyPair> listenCerts) {
  Tunnel tunnel;
  tunnel.Listen.Addr = "127.0.0.1";
  tunnel.Listen.Port = 8443;
  tunnel.Listen.Certs = std::move(listenCerts);
  tunnel.Connect.Addr = "127.0.0.1";
  tunnel.Connect.Port = 8080;
  return tunnel;
}

Config configOf(std::vector<Tunnel> tunnels) {
  Config config;
  config.Tunnels = listOf(std::move(tunnels));
  return config;
}

// Keys and certificates are shared by the tests of a suite because making them is slow compared
// with writing files; the directory and its files belong to one test. Tests must not change the
// shared values. A derived fixture inherits the suite functions, so its suite makes its own set.
class LoadFilesTest : public PrivateDirTest {
 protected:
  LoadFilesTest() : PrivateDirTest("load-files-") {}

  static void SetUpTestSuite() {
    rsa_ = makeIdentity("RSA", {"RSA"});
    ec_ = makeIdentity("EC", {"EC"});
    // The legacy form with RFC 1423 headers, as "openssl rsa -aes256 -traditional" writes it.
    // About one wrong pass phrase in 256 leaves valid fill bytes by chance, and the key then
    // fails to parse instead of being taken for a wrong pass phrase: the initialisation vector
    // is drawn again until every wrong pass phrase of these tests shows as one.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // With four wrong pass phrases and a chance of about 1 in 256 for each, roughly one draw in
      // 64 is rejected, so 50 attempts are ample.
      encryptedKey_ = traditionalPem(rsa_.key.get(), EVP_aes_256_cbc(), "secret");
      if (wrongPassPhrasesShow(encryptedKey_)) return;
    }
    // An empty key makes the check at the start of SetUp fail, which stops each test there with a
    // clear cause instead of letting prompt tests fail now and then.
    encryptedKey_.clear();
  }

  // Lists the wrong pass phrases that the tests configure or type, and the empty one that is tried
  // when none is configured. A test that uses a new wrong pass phrase has to add it here, or it
  // will fail on a small share of runs.
  static bool wrongPassPhrasesShow(const std::string& keyPem) {
    for (const char* wrong : {"", "nope", "wrong", "again"}) {
      CertificatePair pair;
      if (X509KeyPair(rsa_.certPem, keyPem, wrong, pair).text() != kPasswordIncorrect) return false;
    }
    return true;
  }

  static void TearDownTestSuite() {
    rsa_ = {};
    ec_ = {};
  }

  // The base class creates the directory, so it must run before the first write. The wrapper
  // around it is needed because a fatal failure inside a called function returns from that
  // function only.
  void SetUp() override {
    ASSERT_NE(encryptedKey_.find("DEK-Info: AES-256-CBC,"), std::string::npos) << encryptedKey_;
    ASSERT_NO_FATAL_FAILURE(PrivateDirTest::SetUp());
    write("cert.pem", rsa_.certPem);
    write("key.pem", rsa_.keyPem);
    write("enc.pem", encryptedKey_);
    write("ec-cert.pem", ec_.certPem);
    write("ec-key.pem", ec_.keyPem);
    write("empty.pem", "");
    write("binary.pem", binaryBytes());
    // A directory in place of a file can be opened but not read, which gives the tests a read
    // error distinct from a missing file.
    std::filesystem::create_directory(at("keys"));
  }

  // Loads with the configuration file in the test's directory; prompts read the typed lines
  // from a pipe that ends after them.
  bool load(Config& config, const std::string& typed = "") {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0) << std::strerror(errno);
    // The whole text is written before anything reads the pipe, so it has to fit the pipe's buffer
    // or this call would block for good. The lines used here are a few bytes long.
    EXPECT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(fds[1]);
    const bool loaded = loadReading(config, fds[0]);
    ::close(fds[0]);
    return loaded;
  }

  // The same with the prompts reading the given descriptor; output_ gets standard error.
  bool loadReading(Config& config, int input) {
    // Prompts are written to descriptor 2, standard error, which is how they land in output_
    // between the warnings. The descriptor is captured by value and must stay open until the load
    // returns.
    const PassphrasePrompt prompt = [input](std::string_view text, std::string& typed) {
      return GetPassword(text, 2, typed, input);
    };
    CapturedStderr captured;
    // No test creates t.json: only its directory matters, as the base for relative names.
    const bool loaded = loadCredentials(config, at("t.json"), true, prompt);
    output_ = captured.text();
    return loaded;
  }

  static inline Identity rsa_;
  static inline Identity ec_;
  static inline std::string encryptedKey_;
  // Holds the output of the latest load only; each call replaces it.
  std::string output_;
};

// Trimming covers Unicode spaces such as U+00A0 and U+3000 as well as ASCII ones. A relative name
// is joined and then cleaned, so "../keys/./a.pem" under "/srv/conf" becomes "/srv/keys/a.pem". An
// absolute name is trimmed but otherwise kept, doubled slashes and ".." included. A blank name
// stays empty and doesn't turn into the directory, so callers can still tell that no name was
// given.
TEST(ResolveCredentialName, TrimsAndJoinsRelativeNamesOnly) {
  struct Case {
    const char* name;
    const char* configDir;
    const char* expected;
  };
  const Case cases[] = {
      {"server.pem", "conf", "conf/server.pem"},
      {" server.pem\t\n", ".", "server.pem"},
      {"\u00a0server.pem\u3000", "conf", "conf/server.pem"},
      {"../keys/./a.pem", "/srv/conf", "/srv/keys/a.pem"},
      {"keys//a.pem", "../conf", "../conf/keys/a.pem"},
      {"/etc/ssl/server.pem", "conf", "/etc/ssl/server.pem"},
      {" /etc//ssl/../x.pem ", "conf", "/etc//ssl/../x.pem"},
      {"", "conf", ""},
      {" \t ", "conf", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveCredentialName(c.name, c.configDir), c.expected) << '"' << c.name << '"';
  }
}

// Separate from LoadFilesTest so that these checks need no keys or certificates.
class SecretFileTest : public PrivateDirTest {
 protected:
  SecretFileTest() : PrivateDirTest("quorvelin-secret-") {}
};

// A secret is checked on the descriptor it is read from: a link, another user's file, one that
// others may read, or no regular file is refused with what is wrong with it.
TEST_F(SecretFileTest, OnlyARegularFileOfTheReadersOwnClosedToOthersIsRead) {
  writeFile(at("secret"), " s3cret\n", 0600);
  writeFile(at("open"), "s3cret", 0640);
  writeFile(at("foreign"), "s3cret", 0600);
  // The link points to a file that would be accepted under its own name, so the link itself is the
  // only reason for the refusal.
  ASSERT_EQ(::symlink(at("secret").c_str(), at("link").c_str()), 0);
  // Nothing ever opens the other end of this pipe, so a reader that opened it in blocking mode
  // would hang here instead of returning an error.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  // Only root can give a file away, so the case of a foreign owner is added below just for runs as
  // root.
  if (root) ASSERT_EQ(::chown(at("foreign").c_str(), 65534, 65534), 0);

  std::string text;
  // False means no error. The leading space and the final newline come back unchanged, which
  // leaves any trimming to the caller.
  ASSERT_FALSE(readSecretFile(at("secret"), text));
  EXPECT_EQ(text, " s3cret\n");
  struct Case {
    std::string name;
    std::string error;
  };
  std::vector<Case> cases = {
      {"link", at("link") + " is a symbolic link; name the file itself"},
      {"open", at("open") + " may be read by others than its owner (chmod 600 it)"},
      {"fifo", at("fifo") + " isn't a regular file"},
      {"missing", "open " + at("missing") + ": no such file or directory"},
  };
  if (root) {
    cases.push_back(
        {"foreign",
         at("foreign") + " belongs to user 65534, not to the user reading it (chown it)"});
  }
  for (const Case& c : cases) {
    // A refused file must leave the caller's string as it was, so a non-empty start value is
    // needed to notice a change.
    std::string unread = "untouched";
    EXPECT_EQ(readSecretFile(at(c.name), unread).text(), c.error);
    EXPECT_EQ(unread, "untouched") << c.name;
  }
}

TEST_F(LoadFilesTest, HoldsCertificateOnlyForParsableCertificateBlocks) {
  // The first call, given no buffer, returns only the length. The second writes the bytes and
  // moves the pointer it gets past the end, which is why a separate cursor is passed and der keeps
  // its start.
  std::vector<unsigned char> der(static_cast<size_t>(i2d_X509(ec_.cert.get(), nullptr)));
  unsigned char* cursor = der.data();
  ASSERT_EQ(i2d_X509(ec_.cert.get(), &cursor), static_cast<int>(der.size()));
  std::vector<unsigned char> trailing = der;
  trailing.push_back(0);

  std::string withHeaders = ec_.certPem;
  // PEM headers belong right after the BEGIN line and end with a blank line, so the text goes in
  // behind the first newline.
  withHeaders.insert(withHeaders.find('\n') + 1, "Comment: test\n\n");
  const std::string garbage = pemText("CERTIFICATE", {}, {1, 2, 3, 4, 5, 6});

  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  // One certificate block that parses is enough, wherever it stands: broken blocks, keys and loose
  // text around it are skipped. A block counts only if its label is exactly CERTIFICATE, it has no
  // headers and its bytes are used up by the certificate; a single extra zero byte disqualifies
  // it.
  const Case cases[] = {
      {"one certificate", ec_.certPem, true},
      {"two certificates", rsa_.certPem + ec_.certPem, true},
      {"a key before the certificate", ec_.keyPem + "notes\n" + ec_.certPem, true},
      {"a broken certificate before a good one", garbage + ec_.certPem, true},
      {"only a private key", ec_.keyPem, false},
      {"nothing", "", false},
      {"binary bytes", "\x30\x82\x01\x00\xff\xfe", false},
      {"a certificate block that does not parse", garbage, false},
      {"a certificate with bytes after it", pemText("CERTIFICATE", {}, trailing), false},
      {"a certificate block with headers", withHeaders, false},
      {"another block type", pemText("TRUSTED CERTIFICATE", {}, der), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holdsCertificate(c.text), c.expected) << c.name;
    // Error texts elsewhere come from the head of this thread's queue.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST_F(LoadFilesTest, StoresEveryFileOfBothSides) {
  // A CA file may mix a key with a certificate. Its text is stored whole, not cut down to the
  // certificate, as the comparison with CADatas[1] shows.
  write("conf/both.pem", ec_.keyPem + rsa_.certPem);
  // The configuration file lies in conf here, so "../cert.pem" leads to the test's directory,
  // while "both.pem" further down is found in conf.
  Tunnel tunnel = tunnelWith(listOf<CertKeyPair>(
      {pairOf("../cert.pem", " ../key.pem "), pairOf("../ec-cert.pem", "/" + at("ec-key.pem"))}));
  tunnel.Listen.ClientAuth = " Required";
  tunnel.Listen.CACerts = listOf<std::string>({"../ec-cert.pem", "both.pem"});
  tunnel.Listen.CADatas = listOf<CertItem>({{"old.pem", "stale"}});
  tunnel.Connect.ConnectTLS = true;
  tunnel.Connect.Certs = listOf<CertKeyPair>({pairOf("../cert.pem", "../enc.pem", "secret")});
  tunnel.Connect.CADatas = listOf<CertItem>({{"old.pem", "stale"}});
  Config config = configOf({tunnel});

  CapturedStderr captured;
  // The encrypted key comes with its right pass phrase, so asking for one would be an error; the
  // callback fails the test if it is called.
  const PassphrasePrompt noPrompt = [](std::string_view prompt, std::string&) {
    ADD_FAILURE() << "prompted: " << prompt;
    return Error("no terminal");
  };
  const bool loaded = loadCredentials(config, at("conf/t.json"), true, noPrompt);
  EXPECT_EQ(captured.text(), "");
  EXPECT_TRUE(loaded);

  const TCPListen& listen = config.Tunnels[0].Listen;
  EXPECT_EQ(listen.Certs[0].CertFile, at("cert.pem"));
  EXPECT_EQ(listen.Certs[0].CertPem, rsa_.certPem);
  EXPECT_EQ(listen.Certs[0].KeyFile, at("key.pem"));
  EXPECT_EQ(listen.Certs[0].KeyPem, rsa_.keyPem);
  // An absolute name is opened as written, doubled slash included.
  EXPECT_EQ(listen.Certs[1].KeyFile, "/" + at("ec-key.pem"));
  EXPECT_EQ(listen.Certs[1].KeyPem, ec_.keyPem);
  // The value is trimmed for the decision but not written back, so the leading space survives.
  EXPECT_EQ(listen.ClientAuth, " Required");
  EXPECT_EQ(listen.CACerts.items,
            (std::vector<std::string>{at("ec-cert.pem"), at("conf/both.pem")}));
  ASSERT_EQ(listen.CADatas.size(), 2u);
  EXPECT_EQ(listen.CADatas[0].CertFile, at("ec-cert.pem"));
  EXPECT_EQ(listen.CADatas[0].CertPem, ec_.certPem);
  EXPECT_EQ(listen.CADatas[1].CertFile, at("conf/both.pem"));
  EXPECT_EQ(listen.CADatas[1].CertPem, ec_.keyPem + rsa_.certPem);

  const TCPConnect& connect = config.Tunnels[0].Connect;
  EXPECT_EQ(connect.Certs[0].KeyPem, encryptedKey_);
  EXPECT_EQ(connect.Certs[0].Passphrase, "secret");
  // A side without CA files gets an empty list in place of the texts the file supplied.
  EXPECT_TRUE(connect.CADatas.empty());
  // The list is present though empty, so it appears in JSON as an empty array.
  EXPECT_EQ(toJson(connect)["ca_pem"], Json::array());
}

TEST_F(LoadFilesTest, ClientCertificatesNeedCAFiles) {
  struct Case {
    const char* clientAuth;
    bool withCerts;
    bool withCA;
    bool warned;
  };
  // A warning needs three things together: a mode that is "required", "any" or "optional" after
  // trimming and ignoring case, at least one certificate pair, and no CA file. So " Required"
  // warns, while "request" and the near miss "require" don't. The warning also makes the load
  // fail.
  const Case cases[] = {
      {" Required", true, false, true},  {"ANY\t", true, false, true},
      {"optional", true, false, true},   {"request", true, false, false},
      {"", true, false, false},          {"require", true, false, false},
      {"required", false, false, false}, {"required", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("client-auth \"") + c.clientAuth + "\"" +
                 (c.withCerts ? " with" : " without") + " certificates" +
                 (c.withCA ? " with" : " without") + " CA files");
    Tunnel tunnel = tunnelWith(c.withCerts ? listOf<CertKeyPair>({pairOf("cert.pem", "key.pem")})
                                           : List<CertKeyPair>{});
    tunnel.Listen.ClientAuth = c.clientAuth;
    if (c.withCA) tunnel.Listen.CACerts = listOf<std::string>({"ec-cert.pem"});
    Config config = configOf({tunnel});

    EXPECT_EQ(load(config), !c.warned);
    EXPECT_EQ(output_, c.warned ? warning(std::string("The CA certificate is required to validate "
                                                      "client certificates: 0:") +
                                          kLabel + ".")
                                : "");
    EXPECT_EQ(config.Tunnels[0].Listen.ClientAuth, c.clientAuth);
  }
}

TEST_F(LoadFilesTest, PlainConnectSideIsNeitherReadNorChanged) {
  Tunnel tunnel = tunnelWith({});
  // Each of these names is missing or blank, so reading any of them would print a warning, and
  // resolving them would change the JSON that is compared below.
  tunnel.Connect.Certs =
      listOf<CertKeyPair>({pairOf("nothere.pem", "nothere-key.pem"), pairOf("", "")});
  tunnel.Connect.CACerts = listOf<std::string>({"nothere-ca.pem", ""});
  tunnel.Connect.CADatas = listOf<CertItem>({{"old.pem", "stale"}});
  Config config = configOf({tunnel});
  const Json before = toJson(config.Tunnels[0].Connect);

  EXPECT_TRUE(load(config));
  EXPECT_EQ(output_, "");
  EXPECT_EQ(toJson(config.Tunnels[0].Connect), before);
}

TEST_F(LoadFilesTest, ReportsBrokenServerPairs) {
  struct Case {
    const char* name;
    CertKeyPair pair;
    std::string expected;
  };
  // The first 0 is the tunnel's index and the last one the pair's index within its list, both
  // counted from zero.
  const std::string missingCert =
      std::string("The server certificate file is required: 0:") + kLabel + " - 0.";
  const std::string missingKey =
      std::string("The server private file is required: 0:") + kLabel + " - 0.";
  const std::string binary = binaryBytes();
  // A missing name or a failed read doesn't end the work on a pair: it is still built from
  // whatever text it has, which usually adds a second warning. Read warnings show the resolved
  // path, load warnings the name as configured. For "nothere.pem" the first therefore names the
  // full path and the second just "nothere.pem".
  const Case cases[] = {
      {"no certificate name", pairOf("", "key.pem"),
       warning(missingCert) +
           warning("Failed to load server certificate: .", buildError("", rsa_.keyPem))},
      {"blank certificate name", pairOf(" \t", "key.pem"),
       warning(missingCert) +
           warning("Failed to load server certificate:  \t.", buildError("", rsa_.keyPem))},
      // The fields stay as they were, so a text given inline still builds.
      {"no certificate name, text inline",
       {"", "key.pem", rsa_.certPem, "", "", {}, {}},
       warning(missingCert)},
      {"no key name", pairOf("cert.pem", ""),
       warning(missingKey) +
           warning("Failed to load server certificate: cert.pem.", buildError(rsa_.certPem, ""))},
      {"missing certificate file", pairOf("nothere.pem", "key.pem"),
       warning("Failed to read server certificate file: " + at("nothere.pem") + ".",
               "open " + at("nothere.pem") + ": no such file or directory") +
           warning("Failed to load server certificate: nothere.pem.", buildError("", rsa_.keyPem))},
      // A failed read leaves no text behind, whatever the configuration supplied.
      {"key file that cannot be read",
       {"cert.pem", "keys", "", rsa_.keyPem, "", {}, {}},
       warning("Failed to read server private key file: " + at("keys") + ".",
               "read " + at("keys") + ": is a directory") +
           warning("Failed to load server certificate: cert.pem.", buildError(rsa_.certPem, ""))},
      {"empty certificate file", pairOf("empty.pem", "key.pem"),
       warning("Failed to load server certificate: empty.pem.", buildError("", rsa_.keyPem))},
      {"binary key file", pairOf("cert.pem", "binary.pem"),
       warning("Failed to load server certificate: cert.pem.", buildError(rsa_.certPem, binary))},
      {"key of another certificate", pairOf("cert.pem", "ec-key.pem"),
       warning("Failed to load server certificate: cert.pem.",
               buildError(rsa_.certPem, ec_.keyPem))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading changes the configuration in place, so each case gets a fresh one.
    Config config = configOf({tunnelWith(listOf<CertKeyPair>({c.pair}))});
    EXPECT_FALSE(load(config));
    EXPECT_EQ(output_, c.expected);
  }
}

// Within one tunnel the work goes on after a problem. The order is fixed: the client-auth check,
// the listen pairs, then the connect pairs and the connect CA files. A correct entry, such as the
// first connect pair, prints nothing.
TEST_F(LoadFilesTest, ReportsEveryProblemOfTheTunnelInOrder) {
  Tunnel tunnel = tunnelWith(listOf<CertKeyPair>({pairOf("cert.pem", "nothere-key.pem")}));
  tunnel.Listen.ClientAuth = "required";
  tunnel.Connect.ConnectTLS = true;
  tunnel.Connect.Certs =
      listOf<CertKeyPair>({pairOf("cert.pem", "key.pem"), pairOf("", "key.pem")});
  // The first file can be read but holds no certificate, so its warning has no error line. The
  // empty name stays empty and fails when opened, instead of standing for the directory.
  tunnel.Connect.CACerts = listOf<std::string>({"ec-key.pem", "", "ec-cert.pem", "nothere-ca.pem"});
  Config config = configOf({tunnel});

  EXPECT_FALSE(load(config));
  EXPECT_EQ(
      output_,
      warning(std::string("The CA certificate is required to validate client certificates: 0:") +
              kLabel + ".") +
          warning("Failed to read server private key file: " + at("nothere-key.pem") + ".",
                  "open " + at("nothere-key.pem") + ": no such file or directory") +
          warning("Failed to load server certificate: cert.pem.", buildError(rsa_.certPem, "")) +
          warning(std::string("The client certificate file is required: 0:") + kLabel + " - 1.") +
          warning("Failed to load client certificate: .", buildError("", rsa_.keyPem)) +
          warning("Falied to load CA certificate file: " + at("ec-key.pem") + ".") +
          warning("Failed to read CA certificate file: .", "open : no such file or directory") +
          warning("Failed to read CA certificate file: " + at("nothere-ca.pem") + ".",
                  "open " + at("nothere-ca.pem") + ": no such file or directory"));
  const TCPConnect& connect = config.Tunnels[0].Connect;
  EXPECT_EQ(
      connect.CACerts.items,
      (std::vector<std::string>{at("ec-key.pem"), "", at("ec-cert.pem"), at("nothere-ca.pem")}));
  // CACerts keeps all four names but CADatas only the one usable text, so after a failure the two
  // lists can't be matched by index; CertFile tells which file a text came from.
  ASSERT_EQ(connect.CADatas.size(), 1u);
  EXPECT_EQ(connect.CADatas[0].CertFile, at("ec-cert.pem"));
}

TEST_F(LoadFilesTest, ReportsBrokenClientPairs) {
  Tunnel tunnel = tunnelWith({});
  tunnel.Connect.ConnectTLS = true;
  // The two pairs fail in different ways, a blank key name and a directory as certificate, and the
  // first failure doesn't keep the second from being reported.
  tunnel.Connect.Certs = listOf<CertKeyPair>({pairOf("cert.pem", " "), pairOf("keys", "key.pem")});
  Config config = configOf({tunnel});

  EXPECT_FALSE(load(config));
  EXPECT_EQ(
      output_,
      warning(std::string("The client private file is required: 0:") + kLabel + " - 0.") +
          warning("Failed to load client certificate: cert.pem.", buildError(rsa_.certPem, "")) +
          warning("Failed to read client certificate file: " + at("keys") + ".",
                  "read " + at("keys") + ": is a directory") +
          warning("Failed to load client certificate: keys.", buildError("", rsa_.keyPem)));
}

TEST_F(LoadFilesTest, PromptsAtMostTwicePerPair) {
  struct Case {
    const char* name;
    const char* configured;
    std::string typed;
    int prompts;
    const char* passphrase;
    bool loaded;
  };
  // The configured pass phrase is tried first, then up to two prompts follow. Typed text is
  // trimmed, and the last one typed stays in the pair even if wrong: after "wrong" and "again" the
  // pair holds "again", and the third line is never used. A prompt that meets the end of input
  // uses up a turn but leaves the pass phrase alone. A line cut off before its newline counts as
  // such a failure, so "secret" without one is dropped and "nope" remains.
  const Case cases[] = {
      {"right pass phrase configured", "secret", "", 0, "secret", true},
      {"none configured, right one typed", "", "  secret \n", 1, "secret", true},
      {"wrong one configured, right one typed", "nope", "secret\n", 1, "secret", true},
      {"right one typed second", "", "wrong\nsecret\n", 2, "secret", true},
      {"wrong twice", "", "wrong\nagain\nsecret\n", 2, "again", false},
      {"input at its end", "nope", "", 2, "nope", false},
      {"a last line without a newline", "nope", "secret", 2, "nope", false},
  };
  // The prompt shows the name as configured. The directory sub is never created: the name still
  // works because ".." is resolved in the text before the file is opened.
  const std::string prompt = "Enter ./sub/../enc.pem pass phrase: \n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = configOf(
        {tunnelWith(listOf<CertKeyPair>({pairOf("cert.pem", "./sub/../enc.pem", c.configured)}))});
    EXPECT_EQ(load(config, c.typed), c.loaded);
    std::string expected;
    for (int i = 0; i < c.prompts; ++i) expected += prompt;
    if (!c.loaded)
      expected += warning("Failed to load server certificate: cert.pem.", kPasswordIncorrect);
    EXPECT_EQ(output_, expected);
    const CertKeyPair& pair = config.Tunnels[0].Listen.Certs[0];
    EXPECT_EQ(pair.Passphrase, c.passphrase);
    EXPECT_EQ(pair.KeyFile, at("enc.pem"));
  }
}

TEST_F(LoadFilesTest, UnusableInputIsAFailedPrompt) {
  constexpr int kClosed = 987;
  // Makes sure that the number really is unused in this process, or the test would read from some
  // open file.
  ASSERT_EQ(::fcntl(kClosed, F_GETFD), -1);
  // This descriptor is valid but reading from it fails, so the error comes from the read and not
  // from a bad number. Both inputs must behave like input at its end: two prompts, one warning and
  // an unchanged pass phrase.
  const int writeOnly = ::open(at("empty.pem").c_str(), O_WRONLY);
  ASSERT_GE(writeOnly, 0) << std::strerror(errno);
  for (const int input : {kClosed, writeOnly}) {
    SCOPED_TRACE(input == kClosed ? "closed descriptor" : "write-only descriptor");
    Config config =
        configOf({tunnelWith(listOf<CertKeyPair>({pairOf("cert.pem", "enc.pem", "nope")}))});
    EXPECT_FALSE(loadReading(config, input));
    const std::string prompt = "Enter enc.pem pass phrase: \n";
    EXPECT_EQ(output_,
              prompt + prompt +
                  warning("Failed to load server certificate: cert.pem.", kPasswordIncorrect));
    EXPECT_EQ(config.Tunnels[0].Listen.Certs[0].Passphrase, "nope");
  }
  ::close(writeOnly);
}

// A pass phrase isn't carried over from one pair to the next, even for the same key file, so it is
// typed twice. Both prompts read the same pipe: one that read on past its own newline would
// swallow the line meant for the other.
TEST_F(LoadFilesTest, PromptsForEachPairOfASharedKey) {
  Tunnel tunnel = tunnelWith(listOf<CertKeyPair>({pairOf("cert.pem", "enc.pem")}));
  tunnel.Connect.ConnectTLS = true;
  tunnel.Connect.Certs = listOf<CertKeyPair>({pairOf("cert.pem", "enc.pem")});
  Config config = configOf({tunnel});

  EXPECT_TRUE(load(config, "secret\nsecret\n"));
  EXPECT_EQ(output_, "Enter enc.pem pass phrase: \nEnter enc.pem pass phrase: \n");
  EXPECT_EQ(config.Tunnels[0].Listen.Certs[0].Passphrase, "secret");
  EXPECT_EQ(config.Tunnels[0].Connect.Certs[0].Passphrase, "secret");
}

TEST_F(LoadFilesTest, StopsAfterTheFirstFailingTunnel) {
  Tunnel good = tunnelWith(listOf<CertKeyPair>({pairOf("cert.pem", "key.pem")}));
  Tunnel failing = tunnelWith(listOf<CertKeyPair>({pairOf("cert.pem", "nothere.pem")}));
  failing.Listen.Port = 9443;
  Tunnel later = tunnelWith(listOf<CertKeyPair>({pairOf("cert.pem", "nothere.pem")}));
  // This relative name would be replaced by a full path if the third tunnel were visited, so the
  // JSON comparison at the end notices even a partly processed tunnel.
  later.Listen.CACerts = listOf<std::string>({"ec-cert.pem"});
  Config config = configOf({good, failing, later});

  EXPECT_FALSE(load(config));
  EXPECT_EQ(output_, warning("Failed to read server private key file: " + at("nothere.pem") + ".",
                             "open " + at("nothere.pem") + ": no such file or directory") +
                         warning("Failed to load server certificate: cert.pem.",
                                 buildError(rsa_.certPem, "")));
  EXPECT_EQ(config.Tunnels[0].Listen.Certs[0].CertPem, rsa_.certPem);
  // The failing tunnel keeps what was read before its error; nothing is rolled back.
  EXPECT_EQ(config.Tunnels[1].Listen.Certs[0].CertPem, rsa_.certPem);
  EXPECT_EQ(toJson(config.Tunnels[2]), toJson(later));
}

TEST_F(LoadFilesTest, TunnelNumbersCountFromZero) {
  Tunnel failing =
      tunnelWith(listOf<CertKeyPair>({pairOf("cert.pem", "key.pem"), pairOf("cert.pem", "")}));
  // A port that differs from the usual one shows that the label is built from the failing tunnel
  // and not from the first.
  failing.Connect.Port = 9090;
  Config config = configOf({tunnelWith({}), failing});

  EXPECT_FALSE(load(config));
  EXPECT_EQ(
      output_,
      warning("The server private file is required: 1:<127.0.0.1:8443 -> 127.0.0.1:9090> - 1.") +
          warning("Failed to load server certificate: cert.pem.", buildError(rsa_.certPem, "")));
}

// Covers loadFiles, which takes no arguments and works on globals. They are saved and put back
// around each test because other tests in the same process share them.
class LoadFilesGlobalsTest : public LoadFilesTest {
 protected:
  void SetUp() override {
    // Has to come first, since the path given to configFile lies in the directory that the base
    // class creates.
    LoadFilesTest::SetUp();
    savedConfig_ = globalConfig;
    savedConfigFile_ = configFile;
    savedMono_ = optMono;
    configFile = at("t.json");
    optMono = true;
  }
  void TearDown() override {
    globalConfig = savedConfig_;
    configFile = savedConfigFile_;
    optMono = savedMono_;
    LoadFilesTest::TearDown();
  }

 private:
  Config savedConfig_;
  std::string savedConfigFile_;
  bool savedMono_ = false;
};

TEST_F(LoadFilesGlobalsTest, FillsTheGlobalConfiguration) {
  globalConfig =
      configOf({tunnelWith(listOf<CertKeyPair>({pairOf("cert.pem", "enc.pem", "secret")}))});
  // Returning at all is part of the check, because a failed load ends the process. The configured
  // pass phrase keeps it from asking at a terminal.
  loadFiles();
  EXPECT_EQ(globalConfig.Tunnels[0].Listen.Certs[0].CertPem, rsa_.certPem);
  EXPECT_EQ(globalConfig.Tunnels[0].Listen.Certs[0].KeyPem, encryptedKey_);
}

using LoadFilesGlobalsDeathTest = LoadFilesGlobalsTest;

// The exit happens in a child process, so the test run itself goes on. The pattern may start
// anywhere in the child's standard error but is tied to its end: the ABORTED line must be the last
// one, after the tunnel's warnings.
TEST_F(LoadFilesGlobalsDeathTest, AbortsWithStatusTwoAfterTheTunnelsMessages) {
  globalConfig = configOf({tunnelWith(listOf<CertKeyPair>({pairOf("cert.pem", "nothere.pem")}))});
  EXPECT_EXIT(loadFiles(), ::testing::ExitedWithCode(2),
              "Failed to load server certificate: cert.pem\\.\n.*\n"
              "ABORTED: Failed read certiticate or private key files\\.\n$");
}

}  // namespace
}  // namespace quorvelin
