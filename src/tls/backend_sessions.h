#pragma once

#include <openssl/ssl.h>

#include <mutex>

namespace quorvelin {

// The TLS session a tunnel's backend gave last, offered on the tunnel's next dial so that the
// backend resumes it instead of running a full handshake. One store per tunnel: a session never
// goes to another tunnel's backend, and within a tunnel the server name, the verification
// settings and the pinned certificates stay the same for the life of the process. A session
// comes only from a handshake that succeeded, so one whose full handshake failed the pinned
// check is never kept; a resumed session skips that check, having passed it the first time.
class BackendSessions {
 public:
  BackendSessions() = default;
  BackendSessions(const BackendSessions&) = delete;
  BackendSessions& operator=(const BackendSessions&) = delete;
  ~BackendSessions();

  // Makes a client context hand the sessions of its connections to their tunnel's store; a
  // context whose tickets are switched off gets no such call and reuses nothing.
  static void keepSessionsOf(SSL_CTX* context);

  // Ties a new client connection to this store, and offers the last session, if any.
  void offerTo(SSL* ssl);
  // After a failed handshake: the next dial starts afresh.
  void forget();

 private:
  static int keepNewSession(SSL* ssl, SSL_SESSION* session);
  void keep(SSL_SESSION* session);

  std::mutex mutex_;
  SSL_SESSION* latest_ = nullptr;
};

}  // namespace quorvelin
