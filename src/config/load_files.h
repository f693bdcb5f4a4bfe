#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quorvelin {

// Asks for the pass phrase of an encrypted key, writing prompt first. Any error counts as no
// answer, even when some text came with it.
using PassphrasePrompt = std::function<Error(std::string_view prompt, std::string& text)>;

// A credential file name as it is opened: trimmed, then joined to configDir unless it is empty
// or absolute.
std::string resolveCredentialName(std::string_view name, std::string_view configDir);

// Whether the PEM text holds a CERTIFICATE block without headers that parses as X.509.
bool holdsCertificate(std::string_view pem);

// Where a pass phrase credential is not in $CREDENTIALS_DIRECTORY, another place to find it
// (the running daemon process, for a reload): true with its text, false when it has none.
using CredentialFallback = std::function<bool(std::string_view name, std::string& text)>;

// A credential's name as the service manager's folder has it: blanks around it removed.
std::string credentialName(std::string_view name);

// Reads every certificate, key and CA file that the tunnels name into config, tests each pair by
// building it and prompts when a key's pass phrase is wrong. Relative names are taken from the
// directory of configFile. Every problem is a warning on standard error; the tunnels after the
// first one with a problem are left untouched, and false comes back.
bool loadCredentials(Config& config, std::string_view configFile, bool mono,
                     const PassphrasePrompt& prompt, const CredentialFallback& fallback = {});

// The text of a file that holds a secret (a pass phrase): refused when others than its owner may
// read it.
Error readSecretFile(const std::string& path, std::string& text);

// Reads the session ticket key file, when the configuration names one, into its TicketKeys for
// the hand-off; ends the process with status 2 when it cannot be read or others may read it.
void loadTicketKeyFile(Config& config, std::string_view configFile);

// loadCredentials on globalConfig, prompting on the terminal; a failing tunnel ends the process
// with status 2; then loadTicketKeyFile.
void loadFiles(const CredentialFallback& fallback = {});

}  // namespace quorvelin
