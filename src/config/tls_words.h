#pragma once

// The words of a tunnel's client-certificate mode and of its two verification keys. They are
// compared after lower-casing and trimming blanks, and an empty value keeps the default. Any
// other word is refused: read as the default, a typo would turn client certificates or a
// pinned-certificate check off without a word.

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quorvelin {

enum class ClientAuthMode { none, request, requireAny, verifyIfGiven, requireAndVerify };

// How a side checks its peer's certificate: the library's verification, that with the pinned
// check added, or nothing at all (only the connect side's "skip").
enum class PeerVerify { standard, pinned, skip };

Error parseClientAuth(std::string_view word, ClientAuthMode& mode);
Error parseClientVerify(std::string_view word, PeerVerify& verify);
Error parseServerVerify(std::string_view word, PeerVerify& verify);

// The listen side's words (client-auth, client-verify) and the connect side's (server-verify);
// the error names the key and the word.
Error checkListenWords(const TCPListen& listen);
Error checkConnectWords(const TCPConnect& connect);

}  // namespace quorvelin
