#include "tls/backend_sessions.h"

#include <utility>

#include "tls/ex_data.h"

namespace quorvelin {

namespace {

int storeIndex() { return exIndex(ExSlot::backendSessions); }

}  // namespace

BackendSessions::~BackendSessions() { SSL_SESSION_free(latest_); }

void BackendSessions::keepSessionsOf(SSL_CTX* context) {
  // The library's own cache would be one per context, and contexts are shared by tunnels.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, keepNewSession);
}

void BackendSessions::offerTo(SSL* ssl) {
  SSL_set_ex_data(ssl, storeIndex(), this);
  SSL_SESSION* copy = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (latest_ == nullptr) return;
    // A copy of its own: the library marks a session unusable when its connection ends without
    // a close_notify either way, which a TLS 1.2 resumption would leave on the kept one.
    copy = SSL_SESSION_dup(latest_);
  }
  if (copy == nullptr) return;
  // The connection takes a reference of its own.
  SSL_set_session(ssl, copy);
  SSL_SESSION_free(copy);
}

void BackendSessions::forget() {
  SSL_SESSION* dropped = nullptr;
  {
    std::lock_guard lock(mutex_);
    dropped = std::exchange(latest_, nullptr);
  }
  SSL_SESSION_free(dropped);
}

// Called by the library when the backend sends a session: in a TLS 1.3 ticket after the
// handshake, or at the end of a TLS 1.2 handshake. The store keeps a copy: the library marks the
// connection's own session unusable when the connection ends without our close_notify, or when
// the backend ends it without its own, as many do.
int BackendSessions::keepNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* store = static_cast<BackendSessions*>(SSL_get_ex_data(ssl, storeIndex()));
  if (store == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) store->keep(copy);
  return 0;
}

void BackendSessions::keep(SSL_SESSION* session) {
  SSL_SESSION* replaced = nullptr;
  {
    std::lock_guard lock(mutex_);
    replaced = latest_;
    latest_ = session;
  }
  SSL_SESSION_free(replaced);
}

}  // namespace quorvelin
