#pragma once

#include <openssl/ssl.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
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

  // What the library's last read of the socket found: `drained`, that it took less than it
  // asked for, so that the kernel held no more at that moment; `empty`, that it got nothing.
  struct SocketReads {
    bool drained = false;
    bool empty = false;
  };

  // Binds a fresh SSL, configured by the caller, to the socket. With dynamic record sizing the
  // first records are small, so that a peer can decrypt the start of a reply before the whole
  // TCP window has arrived; they grow to full size as data flows.
  static Error wrap(asio::ip::tcp::socket socket, SslPtr ssl, Side side, bool dynamicRecordSizing,
                    std::unique_ptr<TlsConnection>& connection);

  // Runs the handshake, or waits for the one already running; its outcome stays for the life of
  // the connection. Reads and writes start it themselves when it has not run yet.
  asio::awaitable<Error> handshake();

  asio::awaitable<std::error_code> waitReadable() override;
  void whenReadable(ReadableHandler ready) override;
  asio::awaitable<std::pair<std::error_code, size_t>> readSome(std::span<char> buffer) override;
  asio::awaitable<std::pair<std::error_code, size_t>> readAvailable(
      std::span<char> buffer) override;
  std::pair<std::error_code, size_t> readNow(std::span<char> buffer) override;
  asio::awaitable<std::error_code> writeAll(std::span<const char> data) override;
  // Gathers the records and sends them at once; the kernel's record layer, and a handshake
  // still to run, leave all of it to writeAll.
  ImmediateWrite writeNow(std::span<const char> data) override;
  // Sends close_notify without waiting for the peer's, then ends the TCP sending side.
  asio::awaitable<void> shutdownSend() override;
  void close() override;
  int spliceSource() override;
  int spliceSink() override;
  asio::awaitable<std::error_code> waitWritable() override;

  // The library's connection, for what the handshake settled (server name, ALPN, certificate).
  const SSL* ssl() const { return ssl_.get(); }
  // Of a handshake that failed.
  HandshakeFailure handshakeFailureKind() const { return failureKind_; }

  // Whether the kernel encrypts what is sent, or decrypts what is received, since the handshake.
  bool kernelSends() const { return kernelSends_; }
  bool kernelReceives() const { return kernelReceives_; }

 private:
  enum class HandshakeState { notStarted, running, done, failed };

  TlsConnection(asio::ip::tcp::socket socket, SslPtr ssl, bool dynamicRecordSizing);
  asio::awaitable<Error> runHandshake();
  // Waits for what the library asked for with its SSL_ERROR_WANT_READ or _WANT_WRITE;
  // `justFound`: its read found the socket empty in this turn of the loop, as when it just asked.
  asio::awaitable<std::error_code> waitForSocket(int sslError, bool justFound = true);
  // Whether the library's last read of the socket left nothing queued, so that a wait for more
  // needs no fresh look at the socket: only where the library reads the socket itself.
  bool socketFoundEmpty() const;
  asio::awaitable<std::error_code> ensureHandshake();
  // Whether a read can make progress without the socket, looking at data without taking it:
  // SSL_ERROR_NONE for data, or for the stream's end or failure (kept for the reads), else the
  // socket readiness the library asks for. Records that carry no data (tickets, key updates) are
  // taken in on the way, so that a relay borrows its buffer for data only and never holds it
  // while the peer is silent.
  int takeInRecordsWithoutData();
  // The steps of whenReadable: whether a read can make progress now, else a wait for the socket
  // readiness the library asked for, and the same question again.
  void answerWhenReadable(ReadableHandler ready);
  // `justFound`: the library has just found the socket empty (or full), in this turn of the loop.
  void awaitSocketForReadable(asio::socket_base::wait_type direction, bool justFound,
                              ReadableHandler ready);
  // Checked before awaiting ensureHandshake: once done, a read or write needs no coroutine of its
  // own to learn it.
  bool handshakeDone() const { return state_ == HandshakeState::done; }
  // Whether the kernel decrypts what is received and the library holds none of it, so that what
  // comes next is the kernel's to hand over.
  bool kernelHoldsWhatComes() const;
  // After the handshake: the kernel's record layer where it took over, else the write batch.
  void chooseWritePath();
  asio::awaitable<std::error_code> writeRecords(std::span<const char> data);
  // Writes the record of data that starts at offset and moves offset past what went into it:
  // SSL_ERROR_NONE then, else the library's error, with the failure where it is no wait.
  int writeNextRecord(std::span<const char> data, size_t& offset, std::error_code& failure);
  asio::awaitable<std::error_code> sendBatch();
  // Sends the gathered records as far as the socket takes them now: nothing when all went, else
  // what writeNow returns, `taken` bytes in.
  std::optional<ImmediateWrite> sendBatchNow(size_t taken);
  // One attempt, the handshake done: data, the stream's end, or operation_would_block with the
  // library's SSL_ERROR_WANT_READ or _WANT_WRITE in sslError.
  std::pair<std::error_code, size_t> readOnce(std::span<char> buffer, int& sslError);
  // Reads until data, the end or a failure; without waitForPeer it returns
  // operation_would_block instead of waiting for the peer's bytes.
  asio::awaitable<std::pair<std::error_code, size_t>> read(std::span<char> buffer,
                                                           bool waitForPeer);
  size_t readHeldRecords(std::span<char> room);
  // Keeps what ended the stream for every later read: end of stream, or the failure.
  void keepStreamEnd(int sslError, int callErrno);
  size_t nextRecordSize(size_t remaining);

  asio::ip::tcp::socket socket_;
  SslPtr ssl_;
  // Made only for a second party that waits for a running handshake; never expires by itself:
  // cancelled when the handshake ends, it wakes the waiter and goes, so an idle connection
  // holds none.
  std::unique_ptr<asio::steady_timer> handshakeOver_;
  HandshakeState state_ = HandshakeState::notStarted;
  Error handshakeError_;
  HandshakeFailure failureKind_ = HandshakeFailure::other;
  // Set once a read meets close_notify (an empty code), a fatal alert or another failure, so
  // that every later wait and read reports it.
  std::optional<std::error_code> streamEnd_;
  bool closed_ = false;
  SocketReads socketReads_;
  bool kernelSends_ = false;
  bool kernelReceives_ = false;
  bool dynamicRecordSizing_;
  // Owned by the SSL as its write BIO; null while the library writes to the socket itself.
  WriteBatch* batch_ = nullptr;
  uint64_t bytesSent_ = 0;
  uint32_t recordsSent_ = 0;
};

}  // namespace quorvelin
