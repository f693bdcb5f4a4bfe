/*
 * Keeps TLS 1.2 sessions in a store that several contexts can share, in place of the library's
 * internal cache. serve ties a store to a context and registers the callbacks; added, found and
 * removed then look the store up through the context and pass on to keep, find and drop. A mutex
 * guards the map and the queue, and each session in the map holds one reference.
 */
#include "tls/server_sessions.h"

#include <utility>

#include "tls/ex_data.h"

namespace quorvelin {

namespace {

int storeIndex() { return exIndex(ExSlot::contextSessions); }

// Session IDs are raw bytes and may contain zeros, so the string is built with its length.
std::string idOf(const SSL_SESSION* session) {
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &length);
  return {reinterpret_cast<const char*>(id), length};
}

}  // namespace

// Deletes one context's shared_ptr; the store itself goes with the last of them. A null slot is
// harmless to delete.
void ServerSessions::freeSlot(void*, void* store, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<ServerSessions>*>(store);
}

void ServerSessions::serve(SSL_CTX* context, std::shared_ptr<ServerSessions> store) {
  auto* held = new std::shared_ptr<ServerSessions>(std::move(store));
  if (SSL_CTX_set_ex_data(context, storeIndex(), held) != 1) {
    // The context keeps its sessions inside, as by default.
    delete held;
    return;
  }
  // Without the internal cache, each lookup by ID reaches found, and so the sessions that other
  // contexts added.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(context, added);
  SSL_CTX_sess_set_get_cb(context, found);
  SSL_CTX_sess_set_remove_cb(context, removed);
}

ServerSessions::~ServerSessions() {
  for (auto& [id, session] : byId_) SSL_SESSION_free(session);
}

ServerSessions* ServerSessions::of(SSL_CTX* context) {
  auto* held =
      static_cast<std::shared_ptr<ServerSessions>*>(SSL_CTX_get_ex_data(context, storeIndex()));
  return held ? held->get() : nullptr;
}

int ServerSessions::added(SSL* ssl, SSL_SESSION* session) {
  // A TLS 1.3 session is never looked up by its ID.
  if (SSL_version(ssl) != TLS1_2_VERSION) return 0;
  ServerSessions* store = of(SSL_get_SSL_CTX(ssl));
  if (!store) return 0;
  store->keep(session);
  return 1;  // the store holds the reference it was given
}

// Setting copy to 0 stops the library from adding a reference to the one find has already taken;
// with both, the session would never be freed.
SSL_SESSION* ServerSessions::found(SSL* ssl, const unsigned char* id, int length, int* copy) {
  *copy = 0;
  ServerSessions* store = of(SSL_get_SSL_CTX(ssl));
  if (!store || length <= 0) return nullptr;
  // The reference handed out is the caller's.
  return store->find(std::string(reinterpret_cast<const char*>(id), static_cast<size_t>(length)));
}

void ServerSessions::removed(SSL_CTX* context, SSL_SESSION* session) {
  if (ServerSessions* store = of(context)) store->drop(idOf(session));
}

void ServerSessions::keep(SSL_SESSION* session) {
  std::string id = idOf(session);
  // Sessions to release are only noted under the lock and freed after it, which keeps the locked
  // part short.
  SSL_SESSION* replaced = nullptr;
  SSL_SESSION* oldest = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A known ID keeps its place in the queue and only its session is exchanged. The map copies
    // the ID, so it can be moved into the queue afterwards.
    auto [at, inserted] = byId_.try_emplace(id, session);
    if (!inserted) {
      replaced = std::exchange(at->second, session);
    } else {
      oldestFirst_.push_back(std::move(id));
    }
    // The order bounds the store: it has an ID for every session kept, and those of sessions
    // dropped since, whose turn passes without one.
    if (oldestFirst_.size() > most_) {
      // One insertion adds one ID, so removing one is enough. With most_ at 2 and A, B, C added, C
      // makes three and A goes; had A been dropped before, only its ID would go.
      const auto gone = byId_.find(oldestFirst_.front());
      oldestFirst_.pop_front();
      if (gone != byId_.end()) {
        oldest = gone->second;
        byId_.erase(gone);
      }
    }
  }
  if (replaced) SSL_SESSION_free(replaced);
  if (oldest) SSL_SESSION_free(oldest);
}

SSL_SESSION* ServerSessions::find(const std::string& id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto at = byId_.find(id);
  if (at == byId_.end()) return nullptr;
  // Taken under the lock, since another thread could otherwise free the session before the caller
  // has its reference.
  SSL_SESSION_up_ref(at->second);
  return at->second;
}

void ServerSessions::drop(const std::string& id) {
  SSL_SESSION* session = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto at = byId_.find(id);
    // Normal for a session that has already made room for a newer one.
    if (at == byId_.end()) return;
    session = at->second;
    byId_.erase(at);
  }
  SSL_SESSION_free(session);
}

}  // namespace quorvelin
