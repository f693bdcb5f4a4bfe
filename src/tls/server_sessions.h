#pragma once

#include <openssl/ssl.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvelin {

// The sessions of a TLS listener's full TLS 1.2 handshakes, for clients that resume by session
// ID rather than by ticket. Each worker has a context of its own; one store serves them all, so
// that a client resumes whichever worker takes its next connection. TLS 1.3 resumes by ticket
// alone and keeps nothing here.
class ServerSessions {
 public:
  // As many as the library keeps by default; the oldest goes first.
  static constexpr size_t kMostSessions = 20 * 1024;

  explicit ServerSessions(size_t most = kMostSessions) : most_(most) {}
  ServerSessions(const ServerSessions&) = delete;
  ServerSessions& operator=(const ServerSessions&) = delete;
  // Has the context keep its sessions in the store, which lives as long as the context.
  static void serve(SSL_CTX* context, std::shared_ptr<ServerSessions> store);

  ~ServerSessions();

  // Drops the context's share of its store with the context.
  static void freeSlot(void* context, void* store, CRYPTO_EX_DATA* data, int index, long, void*);

 private:
  static int added(SSL* ssl, SSL_SESSION* session);
  static SSL_SESSION* found(SSL* ssl, const unsigned char* id, int length, int* copy);
  static void removed(SSL_CTX* context, SSL_SESSION* session);
  static ServerSessions* of(SSL_CTX* context);

  void keep(SSL_SESSION* session);
  SSL_SESSION* find(const std::string& id);
  void drop(const std::string& id);

  const size_t most_;
  std::mutex mutex_;
  // Each holds a reference.
  std::unordered_map<std::string, SSL_SESSION*> byId_;
  std::deque<std::string> oldestFirst_;
};

}  // namespace quorvelin
