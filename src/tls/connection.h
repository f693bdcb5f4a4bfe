#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "net/connection.h"
#include "tls/handshake_failure.h"

namespace quorvelin {

class WriteBatch;

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// TLS over a TCP socket, OpenSSL working on the socket's descriptor itself and Asio's readiness
// waits standing in for its blocking reads and writes. Where the kernel takes over the record
// layer after the handshake (kernel TLS), the library writes through the socket; elsewhere the
// records of one write are gathered and sent together. The reader and the writer take turns on
// the one SSL; both run on the connection's worker thread, so they need no lock.
class TlsConnection final : public Connection {
 public:
  enum class Side { client, server };

  // Binds a fresh SSL, configured by the caller, to the socket. With dynamic record sizing the
  // first records are small, so that a peer can decrypt the start of a reply before the whole
  // TCP window has arrived; they grow to full size as data flows.
  static Error wrap(asio::ip::tcp::socket socket, SslPtr ssl, Side side, bool dynamicRecordSizing,
                    std::unique_ptr<TlsConnection>& connection);

  // Runs the handshake, or waits alongside another caller running it; its outcome stays for the
  // life of the connection. Reads and writes run it themselves when it has not run yet.
  asio::awaitable<Error> handshake();

  Step read(std::span<char> buffer) override;
  // Gathers the records of one write and sends them at once; what the socket does not take is
  // kept and goes out first on the next call. The kernel's record layer, where it took over,
  // makes records of the library's writes itself.
  Step write(std::span<const char> data) override;
  // Sends close_notify without waiting for the peer's, then ends the TCP sending side.
  Step shutdownSend(bool closesNext) override;
  void wait(Wait what, ReadyHandler ready) override;
  void close() override;
  int spliceSource() override;
  int spliceSink() override;

  // The library's connection, for what the handshake settled (server name, ALPN, certificate).
  const SSL* ssl() const { return ssl_.get(); }
  // Of a handshake that failed.
  HandshakeFailure handshakeFailureKind() const { return failureKind_; }

  // Whether the kernel encrypts what is sent, or decrypts what is received, since the handshake.
  bool kernelSends() const { return kernelSends_; }
  bool kernelReceives() const { return kernelReceives_; }

 private:
  enum class HandshakeState { running, done, failed };

  TlsConnection(asio::ip::tcp::socket socket, SslPtr ssl, bool dynamicRecordSizing);
  // Starts a call: what earlier calls found of the socket says nothing about this one.
  void beginCall();
  // Starts a read, a write or the end of sending: nothing where it can go on, else the step to
  // return, a wait of the handshake still running or why the connection cannot be used.
  std::optional<Step> beginTransfer();
  // One step of a handshake not yet over: what it waits for, none once it has ended.
  Wait stepHandshake();
  void endHandshake(Error failure);
  // What the library asked for with its SSL_ERROR_WANT_READ or _WANT_WRITE, `bytes` taken.
  Step waitForLibrary(int sslError, size_t bytes = 0);
  // Whether the last call found the socket empty or full in the way waited for, so that the wait
  // needs no fresh look at the socket and keeps its registration.
  bool foundSocket(Wait what) const;
  // The wait of the handshake's coroutine, which a caller's cancellation ends.
  asio::awaitable<std::error_code> awaitSocket(Wait what);
  // Whether the kernel decrypts what is received and the library holds none of it, so that what
  // comes next is the kernel's to hand over.
  bool kernelHoldsWhatComes() const;
  // After the handshake: the kernel's record layer where it took over, else the write batch.
  void chooseWritePath();
  // Writes the record of data that starts at offset and moves offset past what went into it:
  // SSL_ERROR_NONE then, else the library's error, with the failure where it is no wait.
  int writeNextRecord(std::span<const char> data, size_t& offset, std::error_code& failure);
  // Sends the gathered records as far as the socket takes them now: nothing when all went, else
  // the step to return, `taken` bytes in.
  std::optional<Step> sendBatch(size_t taken);
  size_t readHeldRecords(std::span<char> room);
  // Keeps what ended the stream for every later read: end of stream, or the failure.
  void keepStreamEnd(int sslError, int callErrno);
  size_t nextRecordSize(size_t remaining);

  asio::ip::tcp::socket socket_;
  SslPtr ssl_;
  HandshakeState state_ = HandshakeState::running;
  Error handshakeError_;
  HandshakeFailure failureKind_ = HandshakeFailure::other;
  // Set once a read meets close_notify (an empty code), a fatal alert or another failure, so
  // that every later read reports it.
  std::optional<std::error_code> streamEnd_;
  bool closed_ = false;
  // The last call's socket read got nothing (EAGAIN), and its wait for a writable socket
  // follows a send that got EAGAIN.
  bool foundEmpty_ = false;
  bool foundFull_ = false;
  bool kernelSends_ = false;
  bool kernelReceives_ = false;
  bool dynamicRecordSizing_;
  // Owned by the SSL as its write BIO; null while the library writes to the socket itself.
  WriteBatch* batch_ = nullptr;
  uint64_t bytesSent_ = 0;
  uint32_t recordsSent_ = 0;
};

}  // namespace quorvelin
