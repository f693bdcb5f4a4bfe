/*
 * Reads the certificate, key, pass phrase and CA files that a configuration names and stores their
 * text in the configuration itself. loadCredentials gives each tunnel in turn its own TunnelLoader
 * and stops at the first one that fails; loadFiles does this for the global configuration and then
 * reads the ticket key file. Within a tunnel a problem is reported and noted in a flag while
 * loading goes on, so that one run can report several. A pair needs its order kept: both files,
 * then the pass phrase, then a trial build that may prompt for a better one.
 */
#include "config/load_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/console.h"
#include "base/files.h"
#include "base/format.h"
#include "base/options.h"
#include "base/owned_fd.h"
#include "base/paths.h"
#include "base/unicode_trim.h"
#include "config/keypair.h"
#include "config/password.h"
#include "config/tls_words.h"

namespace quorvelin {

namespace {

// buildPair compares the whole error text with this, so it must stay identical to what X509KeyPair
// returns; any difference would silently end the prompting.
constexpr std::string_view kPasswordIncorrect = "x509: decryption password incorrect";
// Counts builds, not prompts: three builds leave room for two prompts between them.
constexpr int kMaxBuilds = 3;

// The placeholders must match the arguments passed: the two "missing" texts get the tunnel number,
// its label and the pair's index, in that order, and the other three get a single file name.
struct PairMessages {
  std::string_view missingCert;
  std::string_view unreadableCert;
  std::string_view missingKey;
  std::string_view unreadableKey;
  std::string_view unbuildable;
};

constexpr PairMessages kServerMessages{
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr PairMessages kClientMessages{
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

bool asksForClientCertificate(std::string_view clientAuth) {
  ClientAuthMode mode = ClientAuthMode::none;
  // A refused word stops the tunnel when it starts.
  if (parseClientAuth(clientAuth, mode)) return false;
  return mode == ClientAuthMode::requireAny || mode == ClientAuthMode::verifyIfGiven ||
         mode == ClientAuthMode::requireAndVerify;
}

bool parsesAsCertificate(const std::vector<unsigned char>& der) {
  // A failed parse queues its reasons; they must not surface in a later, unrelated error text.
  ERR_set_mark();
  const unsigned char* cursor = der.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  ERR_pop_to_mark();
  // d2i_X509 moves cursor past what it parsed, so a valid certificate followed by stray bytes is
  // turned down too.
  return cert != nullptr && cursor == der.data() + der.size();
}

// A credential that systemd's LoadCredential= gave the service; the name is a plain file name.
std::string credentialPath(std::string_view name) {
  const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
  const std::string trimmed = credentialName(name);
  // An empty result stands for "no such credential": readSecretFile turns it into an error, and
  // readPassphrase takes it as a reason to try the fallback. Refusing a slash keeps the name
  // inside the credentials folder.
  if (folder == nullptr || *folder == '\0' || trimmed.empty() ||
      trimmed.find('/') != std::string_view::npos) {
    return {};
  }
  return joinPath(folder, trimmed);
}

// Loads one tunnel, keeping the failure flag that decides whether the process goes on.
class TunnelLoader {
 public:
  TunnelLoader(Tunnel& tunnel, int64_t number, std::string configDir, bool mono,
               const PassphrasePrompt& prompt, const CredentialFallback& fallback)
      : tunnel_(tunnel),
        number_(number),
        label_(tunnel.Name()),
        configDir_(std::move(configDir)),
        mono_(mono),
        prompt_(prompt),
        fallback_(fallback) {}

  // False when anything of the tunnel was missing or broken; every problem has been reported.
  bool load() {
    TCPListen& listen = tunnel_.Listen;
    // The warning alone makes load() return false, yet the files are still read so that their
    // problems are reported in the same run.
    if (!listen.Certs.empty() && listen.CACerts.empty() &&
        asksForClientCertificate(listen.ClientAuth)) {
      warn("The CA certificate is required to validate client certificates: %d:%s.",
           {number_, label_});
    }
    loadPairs(listen.Certs, kServerMessages);
    loadCAs(listen.CACerts, listen.CADatas);

    TCPConnect& connect = tunnel_.Connect;
    if (connect.ConnectTLS) {
      loadPairs(connect.Certs, kClientMessages);
      loadCAs(connect.CACerts, connect.CADatas);
    }
    return !failed_;
  }

 private:
  void warn(std::string_view format, const FormatArgs& args) {
    OutputError(false, -1, mono_, format, args);
    failed_ = true;
  }

  // Callers test err first: failed_ is set whatever err holds, so passing a success would still
  // fail the tunnel.
  void warn(const Error& err, std::string_view format, const FormatArgs& args) {
    CheckError(err, false, -1, mono_, format, args);
    failed_ = true;
  }

  void loadPairs(List<CertKeyPair>& pairs, const PairMessages& messages) {
    for (size_t j = 0; j < pairs.size(); ++j) {
      loadPair(pairs[j], static_cast<int64_t>(j), messages);
    }
  }

  void loadPair(CertKeyPair& pair, int64_t pairNumber, const PairMessages& messages) {
    // Messages and prompts name the files as the configuration wrote them.
    const std::string certAsWritten = pair.CertFile;
    const std::string keyAsWritten = pair.KeyFile;
    readPairFile(pair.CertFile, pair.CertPem, pairNumber, messages.missingCert,
                 messages.unreadableCert);
    readPairFile(pair.KeyFile, pair.KeyPem, pairNumber, messages.missingKey,
                 messages.unreadableKey);
    readPassphrase(pair);
    // Built even after a failed read, so that its own error is reported too.
    const Error err = buildPair(pair, keyAsWritten);
    if (err) warn(err, messages.unbuildable, {certAsWritten});
  }

  void readPairFile(std::string& name, std::string& pem, int64_t pairNumber,
                    std::string_view missing, std::string_view unreadable) {
    // A blank name leaves pem as it was, and loadPair still goes on to the trial build with it.
    if (trimUnicodeSpace(name).empty()) {
      warn(missing, {number_, label_, pairNumber});
      return;
    }
    // The resolved path replaces the configured name inside the configuration, which is why
    // loadPair copies both names beforehand.
    name = resolveCredentialName(name, configDir_);
    std::string content;
    const Error err = readWholeFile(name, content);
    // Done before err is looked at, so after a failed read no earlier text stays behind under this
    // name.
    pem = std::move(content);
    if (err) warn(err, unreadable, {name});
  }

  // A pass phrase kept apart from the configuration: the file's text, blanks around it removed.
  void readPassphrase(CertKeyPair& pair) {
    std::string path;
    // When both settings are present the credential wins and the file is not looked at.
    if (pair.PassphraseCredential.present) {
      path = credentialPath(pair.PassphraseCredential.value);
    } else if (pair.PassphraseFile.present) {
      path = resolveCredentialName(pair.PassphraseFile.value, configDir_);
    } else {
      return;
    }
    std::string text;
    // For a credential, only an empty path or a file that doesn't exist leads to the fallback;
    // other failures are reported without asking it.
    Error err = readSecretFile(path, text);
    // systemd gives a reload none of the credentials it gave the start.
    if (err && pair.PassphraseCredential.present && (path.empty() || err.notExist()) && fallback_ &&
        fallback_(credentialName(pair.PassphraseCredential.value), text)) {
      err = {};
    }
    if (err) {
      warn(err, "Failed to read pass phrase file: %s.", {path});
      // The pass phrase already in the pair stays, and the trial build runs with it.
      return;
    }
    pair.Passphrase = std::string(trimUnicodeSpace(text));
  }

  // Only a wrong pass phrase is worth asking again for; the built pair itself is not kept.
  Error buildPair(CertKeyPair& pair, const std::string& keyAsWritten) {
    // With a wrong pass phrase throughout, builds 1 and 2 are each followed by a prompt and build
    // 3 returns the error. A failed prompt keeps the old pass phrase but still uses up a round, so
    // the loop ends even without a terminal.
    for (int build = 1;; ++build) {
      CertificatePair built;
      Error err = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase, built);
      if (!err || err.text() != kPasswordIncorrect || build == kMaxBuilds) return err;
      std::string typed;
      const Error promptError = prompt_(Sprintf("Enter %s pass phrase: ", {keyAsWritten}), typed);
      if (!promptError) pair.Passphrase = std::move(typed);
    }
  }

  void loadCAs(List<std::string>& names, List<CertItem>& datas) {
    // Collected apart and moved into datas at the end, so a repeated load replaces the old entries
    // instead of adding to them. Files that fail are left out, so positions in datas need not
    // match those in names.
    List<CertItem> loaded;
    loaded.present = true;
    for (std::string& name : names) {
      name = resolveCredentialName(name, configDir_);
      std::string content;
      if (const Error err = readWholeFile(name, content)) {
        warn(err, "Failed to read CA certificate file: %s.", {name});
      } else if (!holdsCertificate(content)) {
        warn("Falied to load CA certificate file: %s.", {name});
      } else {
        loaded.push_back({name, std::move(content)});
      }
    }
    datas = std::move(loaded);
  }

  Tunnel& tunnel_;
  const int64_t number_;
  const std::string label_;
  const std::string configDir_;
  const bool mono_;
  const PassphrasePrompt& prompt_;
  const CredentialFallback& fallback_;
  // Never reset, so a loader serves for one load.
  bool failed_ = false;
};

}  // namespace

Error readSecretFile(const std::string& path, std::string& text) {
  if (path.empty()) {
    return Error("no such credential: $CREDENTIALS_DIRECTORY is unset or the name has a slash");
  }
  // Checked on the descriptor read from, not by name: no link is followed, and nothing can be
  // put in its place between the check and the read.
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symbolic link; the
  // general error below would not tell the user what to change.
  if (!fd && errno == ELOOP) {
    return Error(Sprintf("%s is a symbolic link; name the file itself", {path}));
  }
  if (!fd) return Error::fromErrno(errno, "open", path);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return Error::fromErrno(errno, "fstat", path);
  // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of hanging, so that
  // this test gets to refuse it.
  if (!S_ISREG(info.st_mode)) return Error(Sprintf("%s isn't a regular file", {path}));
  // A secret another user may have written, or may read, is no secret: refused rather than used.
  if (info.st_uid != ::geteuid()) {
    return Error(Sprintf("%s belongs to user %d, not to the user reading it (chown it)",
                         {path, static_cast<int64_t>(info.st_uid)}));
  }
  // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600 and
  // 0400 leave 0.
  if ((info.st_mode & 077) != 0) {
    return Error(Sprintf("%s may be read by others than its owner (chmod 600 it)", {path}));
  }
  return readOpenFile(fd.get(), path, text);
}

// Used for both the path and the fallback, so the two look for the same name.
std::string credentialName(std::string_view name) { return std::string(trimUnicodeSpace(name)); }

std::string resolveCredentialName(std::string_view name, std::string_view configDir) {
  const std::string_view trimmed = trimUnicodeSpace(name);
  // A blank name stays empty instead of turning into the configuration directory, and the empty
  // test must come first because front() needs a character.
  if (trimmed.empty() || trimmed.front() == '/') return std::string(trimmed);
  return joinPath(configDir, trimmed);
}

bool holdsCertificate(std::string_view pem) {
  PemBlock block;
  // pem is both input and rest, so each round goes on after the block just decoded. Blocks of
  // other types, with headers or that don't parse are passed over; one good certificate is enough.
  while (DecodePem(pem, block, pem)) {
    if (block.type == "CERTIFICATE" && block.headers.empty() && parsesAsCertificate(block.bytes)) {
      return true;
    }
  }
  return false;
}

bool loadCredentials(Config& config, std::string_view configFile, bool mono,
                     const PassphrasePrompt& prompt, const CredentialFallback& fallback) {
  const std::string configDir = dirName(configFile);
  for (size_t i = 0; i < config.Tunnels.size(); ++i) {
    // The loader keeps references to the tunnel, prompt and fallback, so they must outlive it and
    // Tunnels must not be resized meanwhile. Tunnel numbers in messages count from 0.
    TunnelLoader loader(config.Tunnels[i], static_cast<int64_t>(i), configDir, mono, prompt,
                        fallback);
    if (!loader.load()) return false;
  }
  return true;
}

void loadFiles(const CredentialFallback& fallback) {
  // The prompt goes to descriptor 2, standard error, which keeps standard output free of it.
  const PassphrasePrompt onTerminal = [](std::string_view prompt, std::string& text) {
    return GetPassword(prompt, 2, text);
  };
  if (!loadCredentials(globalConfig, configFile, optMono, onTerminal, fallback)) {
    OutputError(true, 2, optMono, "Failed read certiticate or private key files.");
  }
  loadTicketKeyFile(globalConfig, configFile);
}

void loadTicketKeyFile(Config& config, std::string_view configFile) {
  if (!config.TicketKeyFile.present) return;
  const std::string path = resolveCredentialName(config.TicketKeyFile.value, dirName(configFile));
  std::string text;
  CheckError(readSecretFile(path, text), true, 2, optMono, "Failed to read ticket key file: %s.",
             {path});
  // Reached only after a successful read, since the check above ends the process otherwise. Unlike
  // a pass phrase the text is not trimmed, so white space at either end stays part of the keys.
  config.TicketKeys = {std::move(text), true};
}

}  // namespace quorvelin
