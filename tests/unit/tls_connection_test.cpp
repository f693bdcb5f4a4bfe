#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/utsname.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/as_tuple.h"
#include "tls/connection.h"
#include "tls/kernel_tls.h"

namespace quorvelin {
namespace {

using asio::ip::tcp;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A self-signed P-256 certificate for "localhost", made once for the whole suite.
struct TestIdentity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};

  TestIdentity() {
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }
};

const TestIdentity& identity() {
  static const TestIdentity made;
  return made;
}

std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// What a wait of the connection calls back, on the waiting coroutine's frame.
class WokenWaiter final : public Connection::Waiter {
 public:
  explicit WokenWaiter(asio::steady_timer& woken) : woken_(woken) {}

  void hold() noexcept override { ++holds; }
  void release() noexcept override { --holds; }
  void ready(const std::error_code& ec) noexcept override {
    EXPECT_FALSE(withinCall);
    outcome = ec;
    woken_.cancel();
  }

  std::optional<std::error_code> outcome;
  bool withinCall = true;
  int holds = 0;

 private:
  asio::steady_timer& woken_;
};

// A wait of the connection seen from a coroutine. Its handler must not run within the call: a
// relay that waits is still finishing its turn then.
asio::awaitable<std::error_code> waitFor(Connection& conn, Connection::Wait what) {
  asio::steady_timer woken(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  WokenWaiter waiter(woken);
  conn.wait(what, Connection::ReadyHandler(waiter));
  waiter.withinCall = false;
  if (!waiter.outcome) co_await woken.async_wait(kAsTuple);
  EXPECT_EQ(waiter.holds, 0) << "the wait's handler outlived its call";
  co_return *waiter.outcome;
}

// Reads until data, the end or a failure, waiting as the connection asks.
asio::awaitable<std::pair<std::error_code, size_t>> readSome(Connection& conn,
                                                             std::span<char> buffer) {
  for (;;) {
    const Connection::Step step = conn.read(buffer);
    if (step.wait == Connection::Wait::none) co_return std::pair{step.error, step.bytes};
    if (const std::error_code ec = co_await waitFor(conn, step.wait)) {
      co_return std::pair{ec, size_t{0}};
    }
  }
}

// Writes all of data, waiting as the connection asks; `keptOverAWait` counts the waits after
// which the connection still held bytes it had taken.
asio::awaitable<std::error_code> writeAll(Connection& conn, std::string_view data,
                                          int* keptOverAWait = nullptr) {
  for (;;) {
    const Connection::Step step = conn.write(data);
    if (step.error) co_return step.error;
    data.remove_prefix(step.bytes);
    if (step.wait == Connection::Wait::none) {
      if (data.empty()) co_return std::error_code();
      continue;
    }
    if (keptOverAWait && step.bytes > 0) ++*keptOverAWait;
    if (const std::error_code ec = co_await waitFor(conn, step.wait)) co_return ec;
  }
}

asio::awaitable<void> shutdownSend(Connection& conn) {
  for (;;) {
    const Connection::Step step = conn.shutdownSend(false);
    if (step.wait == Connection::Wait::none) co_return;
    if (co_await waitFor(conn, step.wait)) co_return;
  }
}

// Reads until end of stream or failure; the error is empty on a clean end.
asio::awaitable<std::pair<std::error_code, std::string>> readToEnd(Connection& conn,
                                                                   size_t bufferSize = 32 * 1024) {
  std::string received;
  std::vector<char> buffer(bufferSize);
  for (;;) {
    const auto [ec, got] = co_await readSome(conn, buffer);
    if (ec || got == 0) co_return std::pair{ec, received};
    received.append(buffer.data(), got);
  }
}

asio::awaitable<std::string> readExactly(Connection& conn, size_t size) {
  std::string received;
  std::vector<char> buffer(32 * 1024);
  while (received.size() < size) {
    const auto [ec, got] = co_await readSome(conn, buffer);
    if (ec || got == 0) break;
    received.append(buffer.data(), got);
  }
  co_return received;
}

// A TLS peer over memory buffers: its records stay held until sendHeld(), so that records a
// real peer flushes together (its last data with its close_notify, perhaps with the end of its
// handshake too) leave in a single TCP send and arrive in a single read.
class HeldFlightPeer {
 public:
  HeldFlightPeer(SSL_CTX* ctx, TlsConnection::Side side, tcp::socket socket)
      : ssl_(SSL_new(ctx)), socket_(std::move(socket)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);
    if (side == TlsConnection::Side::server) {
      SSL_set_accept_state(ssl_.get());
    } else {
      SSL_set_connect_state(ssl_.get());
    }
  }

  // Sends each flight but the last, which stays held.
  asio::awaitable<bool> handshake() {
    for (;;) {
      const int result = SSL_do_handshake(ssl_.get());
      if (result == 1) co_return true;
      if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ) co_return false;
      co_await sendHeld();
      char buffer[16 * 1024];
      auto [ec, got] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
      if (ec) co_return false;
      BIO_write(in_, buffer, static_cast<int>(got));
    }
  }

  void write(std::string_view data) {
    EXPECT_EQ(SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
  }

  void closeNotify() { EXPECT_EQ(SSL_shutdown(ssl_.get()), 0); }

  // The next write starts with a KeyUpdate that asks the other end for one of its own.
  void requestKeyUpdate() { EXPECT_EQ(SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED), 1); }

  // Whether the other end's close_notify has come (not just the end of the TCP stream).
  bool closeNotifyReceived() const {
    return (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

  // Decrypts what arrives until this much data has come, or the stream ends or fails.
  asio::awaitable<std::string> read(size_t size) {
    std::string got;
    char buffer[16 * 1024];
    while (got.size() < size) {
      const int result = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (result > 0) {
        got.append(buffer, static_cast<size_t>(result));
        continue;
      }
      if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ) break;
      // What the read wrote, a renegotiation's next flight say, goes out before the wait.
      co_await sendHeld();
      auto [ec, received] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
      if (ec) break;
      BIO_write(in_, buffer, static_cast<int>(received));
    }
    co_return got;
  }

  // As a TLS 1.2 server: asks the client for a new handshake and runs it; whether it completed.
  asio::awaitable<bool> renegotiate() {
    if (SSL_renegotiate(ssl_.get()) != 1 || SSL_do_handshake(ssl_.get()) != 1) co_return false;
    for (;;) {
      char peeked = 0;
      const int result = SSL_peek(ssl_.get(), &peeked, 1);
      co_await sendHeld();
      if (SSL_renegotiate_pending(ssl_.get()) != 1) co_return true;
      if (result > 0 || SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ) co_return false;
      char buffer[16 * 1024];
      auto [ec, got] = co_await socket_.async_read_some(asio::buffer(buffer), kAsTuple);
      if (ec) co_return false;
      BIO_write(in_, buffer, static_cast<int>(got));
    }
  }

  // A record that fails to decrypt makes the library answer with a fatal bad_record_mac alert.
  void fatalAlert() {
    unsigned char forged[5 + 32] = {SSL3_RT_APPLICATION_DATA, 3, 3, 0, 32};
    BIO_write(in_, forged, sizeof forged);
    char ignored[16];
    EXPECT_LE(SSL_read(ssl_.get(), ignored, sizeof ignored), 0);
    ERR_clear_error();
  }

  // Everything held, in one write.
  asio::awaitable<void> sendHeld() {
    char* held = nullptr;
    const long size = BIO_get_mem_data(out_, &held);
    const std::string flight(held, static_cast<size_t>(size));
    (void)BIO_reset(out_);
    if (flight.empty()) co_return;
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(flight), kAsTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(written, flight.size());
  }

 private:
  SslPtr ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  // Stays open after the last flight: only the records tell that the stream has ended.
  tcp::socket socket_;
};

// Two ends of a loopback TCP connection: a TLS server and a TLS client, or a raw socket peer.
// What freeing the connection's record buffers gives back to the heap now: nothing where it
// holds none. Under a sanitizer's allocator the heap reports nothing at all.
size_t heldRecordBuffers(const TlsConnection& conn) {
  const size_t before = mallinfo2().uordblks;
  SSL_free_buffers(const_cast<SSL*>(conn.ssl()));
  const size_t after = mallinfo2().uordblks;
  return before > after ? before - after : 0;
}

class TlsConnectionTest : public ::testing::Test {
 protected:
  // As in the service: the library writes with write(), which raises SIGPIPE when the peer has
  // gone (a ticket sent to a client that closed at once, say).
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    serverContext_.reset(SSL_CTX_new(TLS_server_method()));
    clientContext_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(serverContext_ && clientContext_);
    ASSERT_EQ(SSL_CTX_use_certificate(serverContext_.get(), identity().cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(serverContext_.get(), identity().key.get()), 1);
  }

  void connectedSockets(tcp::socket& server, tcp::socket& client) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client = tcp::socket(io_);
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
    server.set_option(tcp::no_delay(true));
    client.set_option(tcp::no_delay(true));
  }

  std::unique_ptr<TlsConnection> wrap(tcp::socket socket, SSL_CTX* ctx, TlsConnection::Side side,
                                      bool dynamicRecordSizing = false) {
    std::unique_ptr<TlsConnection> connection;
    const Error err = TlsConnection::wrap(std::move(socket), SslPtr(SSL_new(ctx)), side,
                                          dynamicRecordSizing, connection);
    EXPECT_FALSE(err) << err.text();
    return connection;
  }

  // A server end and a client end over TLS, neither handshake started.
  void tlsPair(bool serverDynamicRecords = false) {
    tcp::socket serverSocket(io_), clientSocket(io_);
    connectedSockets(serverSocket, clientSocket);
    server_ = wrap(std::move(serverSocket), serverContext_.get(), TlsConnection::Side::server,
                   serverDynamicRecords);
    client_ = wrap(std::move(clientSocket), clientContext_.get(), TlsConnection::Side::client);
  }

  // Takes the coroutine's function, not its awaitable: co_spawn keeps the function and with it
  // the lambda's captures alive while the coroutine runs.
  template <typename Task>
  void spawn(Task task) {
    ++pending_;
    asio::co_spawn(io_, std::move(task), [this](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
      if (--pending_ == 0) guard_.cancel();
    });
  }

  // Runs until every task has ended. A stuck test fails by closing both ends after a while
  // instead of hanging.
  void runAll() {
    guard_.expires_after(std::chrono::seconds(20));
    guard_.async_wait([this](std::error_code ec) {
      if (ec) return;
      ADD_FAILURE() << "the connections got stuck";
      if (server_) server_->close();
      if (client_) client_->close();
    });
    io_.run();
    io_.restart();
  }

  asio::io_context io_;
  CtxPtr serverContext_{nullptr, SSL_CTX_free};
  CtxPtr clientContext_{nullptr, SSL_CTX_free};
  std::unique_ptr<TlsConnection> server_;
  std::unique_ptr<TlsConnection> client_;
  asio::steady_timer guard_{io_};
  int pending_ = 0;
};

TEST_F(TlsConnectionTest, RelaysLargeDataBothWaysWithLazyServerHandshake) {
  tlsPair();
  const std::string upload = pattern(1 << 20);
  const std::string download = pattern((1 << 20) + 12345);
  std::string serverGot, clientGot;
  Error clientHandshake;
  spawn([&]() -> asio::awaitable<void> {
    clientHandshake = co_await client_->handshake();
    const std::error_code writeError = co_await writeAll(*client_, upload);
    EXPECT_FALSE(writeError) << writeError.message();
    co_await shutdownSend(*client_);
  });
  spawn([&]() -> asio::awaitable<void> { clientGot = (co_await readToEnd(*client_)).second; });
  // The server's first move is a read: the handshake runs inside it.
  spawn([&]() -> asio::awaitable<void> {
    auto [ec, got] = co_await readToEnd(*server_);
    EXPECT_FALSE(ec) << ec.message();
    serverGot = std::move(got);
  });
  spawn([&]() -> asio::awaitable<void> {
    const std::error_code writeError = co_await writeAll(*server_, download);
    EXPECT_FALSE(writeError) << writeError.message();
    co_await shutdownSend(*server_);
  });
  runAll();
  EXPECT_FALSE(clientHandshake) << clientHandshake.text();
  EXPECT_EQ(serverGot.size(), upload.size());
  EXPECT_TRUE(serverGot == upload);
  EXPECT_EQ(clientGot.size(), download.size());
  EXPECT_TRUE(clientGot == download);
}

// After one side has sent close_notify, the other direction keeps flowing, for both versions.
// The side that read the end holds no read buffer meanwhile.
TEST_F(TlsConnectionTest, HalfCloseLetsTheReplyThrough) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(serverContext_.get(), version), 1);
    tlsPair();
    std::string request, reply;
    std::error_code requestEnd, replyEnd;
    size_t heldAfterEnd = 0;
    spawn([&]() -> asio::awaitable<void> {
      co_await writeAll(*client_, std::string_view("request"));
      co_await shutdownSend(*client_);
      std::tie(replyEnd, reply) = co_await readToEnd(*client_);
    });
    spawn([&]() -> asio::awaitable<void> {
      std::tie(requestEnd, request) = co_await readToEnd(*server_);
      heldAfterEnd = heldRecordBuffers(*server_);
      co_await writeAll(*server_, "reply to " + request);
      co_await shutdownSend(*server_);
    });
    runAll();
    EXPECT_FALSE(requestEnd) << requestEnd.message();
    EXPECT_EQ(request, "request");
    EXPECT_FALSE(replyEnd) << replyEnd.message();
    EXPECT_EQ(reply, "reply to request");
    EXPECT_LT(heldAfterEnd, 4096u);
  }
}

// The server writes first while its reader waits too: both share the one lazy handshake.
TEST_F(TlsConnectionTest, WriterAndReaderShareOneHandshake) {
  tlsPair();
  std::string greeting, answer;
  spawn([&]() -> asio::awaitable<void> {
    const std::error_code ec = co_await writeAll(*server_, std::string_view("greeting"));
    EXPECT_FALSE(ec) << ec.message();
  });
  spawn([&]() -> asio::awaitable<void> { answer = co_await readExactly(*server_, 6); });
  spawn([&]() -> asio::awaitable<void> {
    greeting = co_await readExactly(*client_, 8);
    co_await writeAll(*client_, std::string_view("answer"));
  });
  runAll();
  EXPECT_EQ(greeting, "greeting");
  EXPECT_EQ(answer, "answer");
}

// Bytes the library already holds are read without a wait, although the socket has nothing
// more to give.
TEST_F(TlsConnectionTest, BytesHeldInsideTheLibraryAreReadWithoutAWait) {
  tlsPair();
  std::string first, rest;
  Connection::Wait restWaited = Connection::Wait::readable;
  spawn([&]() -> asio::awaitable<void> { co_await writeAll(*server_, pattern(1000)); });
  spawn([&]() -> asio::awaitable<void> {
    char small[10];
    const auto [ec, got] = co_await readSome(*client_, small);
    first.assign(small, got);
    std::vector<char> buffer(2000);
    const Connection::Step step = client_->read(buffer);
    restWaited = step.wait;
    rest.assign(buffer.data(), step.bytes);
  });
  runAll();
  EXPECT_EQ(restWaited, Connection::Wait::none);
  EXPECT_EQ(first + rest, pattern(1000));
}

TEST_F(TlsConnectionTest, HandshakeFailuresAreReadable) {
  struct Case {
    const char* name;
    std::function<void(SSL_CTX* server, SSL_CTX* client)> setUp;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"untrusted certificate",
       [](SSL_CTX*, SSL_CTX* client) { SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr); },
       "tls: certificate verify failed: self-signed certificate"},
      {"no common version",
       [](SSL_CTX* server, SSL_CTX* client) {
         SSL_CTX_set_min_proto_version(server, TLS1_3_VERSION);
         SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
       },
       "tls: tlsv1 alert protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    c.setUp(serverContext_.get(), clientContext_.get());
    tlsPair();
    Error clientError;
    std::error_code serverError;
    spawn([&]() -> asio::awaitable<void> { clientError = co_await client_->handshake(); });
    spawn([&]() -> asio::awaitable<void> {
      char buffer[16];
      serverError = (co_await readSome(*server_, buffer)).first;
    });
    runAll();
    EXPECT_EQ(clientError.text(), c.expected);
    EXPECT_TRUE(serverError);
  }
}

// A peer that is no TLS client at all, or that leaves in the middle of its hello, fails only the
// reads and writes of its own connection; a later write fails at once with the same outcome.
TEST_F(TlsConnectionTest, BrokenClientFailsTheServerSideCleanly) {
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "tls: http request"},
      {hello, "tls: connection closed during handshake"},
  };
  for (const auto& [sent, expected] : cases) {
    SCOPED_TRACE(expected);
    tcp::socket serverSocket(io_), raw(io_);
    connectedSockets(serverSocket, raw);
    server_ = wrap(std::move(serverSocket), serverContext_.get(), TlsConnection::Side::server);
    asio::write(raw, asio::buffer(sent));
    raw.shutdown(tcp::socket::shutdown_send);
    Error handshakeError;
    std::error_code readError, writeError;
    spawn([&]() -> asio::awaitable<void> {
      char buffer[100];
      readError = (co_await readSome(*server_, buffer)).first;
      handshakeError = co_await server_->handshake();
      writeError = co_await writeAll(*server_, std::string_view("late"));
    });
    runAll();
    EXPECT_TRUE(readError);
    EXPECT_TRUE(writeError);
    EXPECT_EQ(handshakeError.text(), expected);
  }
}

// Closing makes a read waiting on the other coroutine fail promptly, and a writer and a second
// party waiting for the handshake too.
TEST_F(TlsConnectionTest, CloseEndsPendingReadsAndHandshakeWaiters) {
  tlsPair();
  std::error_code clientRead, serverRead, serverWrite;
  spawn([&]() -> asio::awaitable<void> { co_await server_->handshake(); });
  spawn([&]() -> asio::awaitable<void> {
    const Error err = co_await client_->handshake();
    EXPECT_FALSE(err) << err.text();
    char buffer[10];
    clientRead = (co_await readSome(*client_, buffer)).first;
  });
  spawn([&]() -> asio::awaitable<void> {
    asio::steady_timer soon(io_, std::chrono::milliseconds(50));
    co_await soon.async_wait(kAsTuple);
    client_->close();
  });
  runAll();
  EXPECT_TRUE(clientRead);

  // The server's handshake waits for a client that never speaks; close wakes reader and writer.
  tcp::socket serverSocket(io_), silent(io_);
  connectedSockets(serverSocket, silent);
  server_ = wrap(std::move(serverSocket), serverContext_.get(), TlsConnection::Side::server);
  Error secondHandshake;
  spawn([&]() -> asio::awaitable<void> {
    char buffer[10];
    serverRead = (co_await readSome(*server_, buffer)).first;
  });
  spawn([&]() -> asio::awaitable<void> { secondHandshake = co_await server_->handshake(); });
  spawn([&]() -> asio::awaitable<void> {
    serverWrite = co_await writeAll(*server_, std::string_view("never"));
  });
  spawn([&]() -> asio::awaitable<void> {
    asio::steady_timer soon(io_, std::chrono::milliseconds(50));
    co_await soon.async_wait(kAsTuple);
    server_->close();
  });
  runAll();
  EXPECT_TRUE(serverRead);
  EXPECT_TRUE(secondHandshake);
  EXPECT_TRUE(serverWrite);
}

// The peer's last data and the record that ends its stream (close_notify or a fatal alert) come
// in one TCP segment that the library reads in one go, and the peer keeps its socket open, so the
// socket never becomes readable again: the data comes first, then the end, without a wait.
TEST_F(TlsConnectionTest, EndArrivingWithTheLastDataIsReported) {
  enum class End { closeNotify, fatalAlert };
  struct Case {
    const char* name;
    int version;
    TlsConnection::Side reader;
    // The peer's last handshake flight goes in the same send as the data.
    bool withHandshakeEnd;
    End end;
    // 0 reads into a buffer of 32 KiB; else a buffer that the data fills exactly.
    size_t readBuffer = 0;
  };
  using enum TlsConnection::Side;
  const std::string lastWords = "last words!";
  const std::vector<Case> cases = {
      {"close_notify after the data", TLS1_3_VERSION, client, false, End::closeNotify},
      {"close_notify after the data, TLS 1.2", TLS1_2_VERSION, server, false, End::closeNotify},
      {"client's Finished, data and close_notify", TLS1_3_VERSION, server, true, End::closeNotify},
      {"server's Finished, data and close_notify, TLS 1.2", TLS1_2_VERSION, client, true,
       End::closeNotify},
      {"fatal alert after the data", TLS1_3_VERSION, client, false, End::fatalAlert},
      {"client's Finished, data and a fatal alert", TLS1_3_VERSION, server, true, End::fatalAlert},
      {"data filling the read buffer exactly", TLS1_3_VERSION, client, false, End::closeNotify,
       lastWords.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    ASSERT_EQ(SSL_CTX_set_max_proto_version(serverContext_.get(), c.version), 1);
    tcp::socket serverSocket(io_), clientSocket(io_);
    connectedSockets(serverSocket, clientSocket);
    const bool readerIsServer = c.reader == server;
    std::unique_ptr<TlsConnection>& reader = readerIsServer ? server_ : client_;
    reader = readerIsServer ? wrap(std::move(serverSocket), serverContext_.get(), server)
                            : wrap(std::move(clientSocket), clientContext_.get(), client);
    HeldFlightPeer peer(readerIsServer ? clientContext_.get() : serverContext_.get(),
                        readerIsServer ? client : server,
                        readerIsServer ? std::move(clientSocket) : std::move(serverSocket));
    std::string received;
    std::error_code end, endAgain;
    size_t gotAgain = 1;
    spawn([&]() -> asio::awaitable<void> {
      const bool handshakeDone = co_await peer.handshake();
      EXPECT_TRUE(handshakeDone);
      if (!c.withHandshakeEnd) co_await peer.sendHeld();
      peer.write(lastWords);
      if (c.end == End::closeNotify) {
        peer.closeNotify();
      } else {
        peer.fatalAlert();
      }
      co_await peer.sendHeld();
    });
    spawn([&]() -> asio::awaitable<void> {
      std::tie(end, received) =
          co_await readToEnd(*reader, c.readBuffer != 0 ? c.readBuffer : 32 * 1024);
      // The end stays: a further read reports it again.
      char buffer[16];
      std::tie(endAgain, gotAgain) = co_await readSome(*reader, buffer);
    });
    runAll();
    EXPECT_EQ(received, lastWords);
    const std::error_code expected = c.end == End::closeNotify
                                         ? std::error_code()
                                         : std::make_error_code(std::errc::protocol_error);
    EXPECT_EQ(end, expected) << end.message();
    EXPECT_EQ(endAgain, expected) << endAgain.message();
    EXPECT_EQ(gotAgain, 0u);
    server_.reset();
    client_.reset();
  }
}

// Whether the kernel has a TLS upper layer for TCP: a connected socket takes it or refuses it.
bool connectedSocketTakesTls() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket probe(io);
  probe.connect(acceptor.local_endpoint());
  return ::setsockopt(probe.native_handle(), IPPROTO_TCP, TCP_ULP, "tls", 3) == 0;
}

// Whether this kernel and library follow a TLS 1.3 key update with kernel TLS, told by their
// versions: the kernel takes new keys from 6.14 on, the library receives with it from 3.2 on.
bool kernelTlsFollowsKeyUpdatesByVersion(bool offered) {
  utsname names{};
  int major = 0, minor = 0;
  if (::uname(&names) != 0 || std::sscanf(names.release, "%d.%d", &major, &minor) != 2) {
    return false;
  }
  return offered && OpenSSL_version_num() >= 0x30200000L &&
         (major > 6 || (major == 6 && minor >= 14));
}

// Where the kernel and the library offer kernel TLS, the kernel carries the records a listener
// sends after a TLS 1.2 handshake, and after a TLS 1.3 one where both follow its key updates;
// on the dialling side (which a backend may ask to renegotiate), under TLS 1.3 elsewhere and
// where nothing offers it (as on a kernel without its tls module) the connection takes its own
// write path. Either way data and the half-close go through as before.
TEST_F(TlsConnectionTest, KernelCarriesRecordsWhereOfferedElseTheOwnWritePathDoes) {
#ifdef OPENSSL_NO_KTLS
  const bool offered = false;
#else
  const bool offered = connectedSocketTakesTls();
#endif
  // The process asks once, without a connection, and must come to the same answer.
  EXPECT_EQ(kernelOffersTls(), connectedSocketTakesTls());
  const bool followsKeyUpdates = kernelTlsFollowsKeyUpdatesByVersion(offered);
  EXPECT_EQ(kernelFollowsTls13KeyUpdates(), followsKeyUpdates);
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    // Suites the kernel can take over, where it can take any.
    ASSERT_EQ(SSL_CTX_set_max_proto_version(serverContext_.get(), version), 1);
    ASSERT_EQ(SSL_CTX_set_ciphersuites(serverContext_.get(), "TLS_AES_128_GCM_SHA256"), 1);
    ASSERT_EQ(SSL_CTX_set_cipher_list(serverContext_.get(), "ECDHE-ECDSA-AES128-GCM-SHA256"), 1);
    tlsPair();
    EXPECT_FALSE(server_->kernelSends());
    const std::string download = pattern(256 * 1024);
    std::string got, reply;
    std::error_code downloadEnd, replyEnd;
    spawn([&]() -> asio::awaitable<void> {
      const std::error_code ec = co_await writeAll(*server_, download);
      EXPECT_FALSE(ec) << ec.message();
      co_await shutdownSend(*server_);
      std::tie(replyEnd, reply) = co_await readToEnd(*server_);
    });
    spawn([&]() -> asio::awaitable<void> {
      std::tie(downloadEnd, got) = co_await readToEnd(*client_);
      co_await writeAll(*client_, std::string_view("after the end"));
      co_await shutdownSend(*client_);
    });
    runAll();
    EXPECT_TRUE(got == download);
    EXPECT_FALSE(downloadEnd) << downloadEnd.message();
    EXPECT_EQ(reply, "after the end");
    EXPECT_FALSE(replyEnd) << replyEnd.message();
    const bool kernelCarries = offered && (version == TLS1_2_VERSION || followsKeyUpdates);
    EXPECT_EQ(server_->kernelSends(), kernelCarries);
    if (!kernelCarries) EXPECT_FALSE(server_->kernelReceives());
    EXPECT_FALSE(client_->kernelSends());
    EXPECT_FALSE(client_->kernelReceives());
  }
}

// A peer that reads late, through socket buffers far smaller than the write: the records of
// each write go out in sends the socket takes only in part, each finished after a wait, and
// arrive intact and in order, the small records of dynamic sizing and the full ones alike. The
// records a call took but could not send are kept over the wait and go out first on the next.
TEST_F(TlsConnectionTest, ShortSendsAreFinishedAfterTheSocketTakesMore) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket clientSocket(io_);
  clientSocket.open(tcp::v4());
  clientSocket.set_option(asio::socket_base::receive_buffer_size(4096));
  clientSocket.connect(acceptor.local_endpoint());
  tcp::socket serverSocket = acceptor.accept();
  serverSocket.set_option(asio::socket_base::send_buffer_size(4096));
  server_ = wrap(std::move(serverSocket), serverContext_.get(), TlsConnection::Side::server, true);
  client_ = wrap(std::move(clientSocket), clientContext_.get(), TlsConnection::Side::client);
  const std::string first = pattern(1 << 20);
  const std::string second = pattern(70000);
  std::string got;
  std::error_code end;
  int keptOverAWait = 0;
  spawn([&]() -> asio::awaitable<void> {
    const Error handshakeError = co_await server_->handshake();
    EXPECT_FALSE(handshakeError) << handshakeError.text();
    for (const std::string* data : {&first, &second}) {
      const std::error_code ec = co_await writeAll(*server_, *data, &keptOverAWait);
      EXPECT_FALSE(ec) << ec.message();
    }
    co_await shutdownSend(*server_);
  });
  spawn([&]() -> asio::awaitable<void> {
    const Error handshakeError = co_await client_->handshake();
    EXPECT_FALSE(handshakeError) << handshakeError.text();
    asio::steady_timer later(io_, std::chrono::milliseconds(50));
    co_await later.async_wait(kAsTuple);
    std::tie(end, got) = co_await readToEnd(*client_);
  });
  runAll();
  EXPECT_GT(keptOverAWait, 0);
  EXPECT_FALSE(end) << end.message();
  EXPECT_EQ(got.size(), first.size() + second.size());
  EXPECT_TRUE(got == first + second);
}

// What the library writes outside a write, its answer to a KeyUpdate during a read and the
// close_notify of a half-close, reaches the peer in its place: the reply that the new keys
// encrypt can be read, and the stream ends by close_notify, not by the end of TCP alone.
TEST_F(TlsConnectionTest, RecordsWrittenOutsideAWriteGoOutInOrder) {
  tcp::socket serverSocket(io_), clientSocket(io_);
  connectedSockets(serverSocket, clientSocket);
  server_ = wrap(std::move(serverSocket), serverContext_.get(), TlsConnection::Side::server);
  HeldFlightPeer peer(clientContext_.get(), TlsConnection::Side::client, std::move(clientSocket));
  std::string request, reply;
  spawn([&]() -> asio::awaitable<void> {
    const bool handshakeDone = co_await peer.handshake();
    EXPECT_TRUE(handshakeDone);
    peer.requestKeyUpdate();
    peer.write("request");
    co_await peer.sendHeld();
    reply = co_await peer.read(1000);
  });
  spawn([&]() -> asio::awaitable<void> {
    request = co_await readExactly(*server_, 7);
    const std::error_code ec = co_await writeAll(*server_, std::string_view("reply"));
    EXPECT_FALSE(ec) << ec.message();
    co_await shutdownSend(*server_);
  });
  runAll();
  EXPECT_EQ(request, "request");
  EXPECT_EQ(reply, "reply");
  EXPECT_TRUE(peer.closeNotifyReceived());
}

// A TLS 1.3 client that asks for new keys again and again, each time with data behind its
// KeyUpdate: the listener takes each, answers with new keys of its own, and what each side sends
// after arrives whole, also where the kernel carries the records.
TEST_F(TlsConnectionTest, KeyUpdatesOfTls13AreFollowedBothWays) {
  ASSERT_EQ(SSL_CTX_set_ciphersuites(serverContext_.get(), "TLS_AES_128_GCM_SHA256"), 1);
  tcp::socket serverSocket(io_), clientSocket(io_);
  connectedSockets(serverSocket, clientSocket);
  server_ = wrap(std::move(serverSocket), serverContext_.get(), TlsConnection::Side::server);
  HeldFlightPeer peer(clientContext_.get(), TlsConnection::Side::client, std::move(clientSocket));
  constexpr int kRounds = 4;
  const std::string request = pattern(100 * 1024);
  const std::string reply = pattern(300 * 1024);
  int answered = 0;
  spawn([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer.handshake());
    // The end of the handshake alone, so that nothing after it is read with it and the kernel
    // can take the receiving side too.
    co_await peer.sendHeld();
    EXPECT_EQ(co_await peer.read(5), "ready");
    for (int round = 0; round < kRounds; ++round) {
      peer.requestKeyUpdate();
      peer.write(request);
      co_await peer.sendHeld();
      if (co_await peer.read(reply.size()) == reply) ++answered;
    }
    peer.closeNotify();
    co_await peer.sendHeld();
  });
  spawn([&]() -> asio::awaitable<void> {
    const Error handshakeError = co_await server_->handshake();
    EXPECT_FALSE(handshakeError) << handshakeError.text();
    EXPECT_FALSE(co_await writeAll(*server_, std::string_view("ready")));
    for (int round = 0; round < kRounds; ++round) {
      if (co_await readExactly(*server_, request.size()) != request) break;
      const std::error_code ec = co_await writeAll(*server_, reply);
      EXPECT_FALSE(ec) << ec.message();
    }
    const auto [end, rest] = co_await readToEnd(*server_);
    EXPECT_FALSE(end) << end.message();
    EXPECT_EQ(rest, "");
  });
  runAll();
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(server_->kernelSends(), kernelFollowsTls13KeyUpdates());
  EXPECT_EQ(server_->kernelReceives(), kernelFollowsTls13KeyUpdates());
}

// A TLS 1.2 backend that asks for a new handshake (to ask for a client certificate, say) gets it,
// and the data after it arrives; also where the kernel would take over the record layer, which
// cannot renegotiate.
TEST_F(TlsConnectionTest, DialledConnectionRenegotiatesWhenTheServerAsks) {
  ASSERT_EQ(SSL_CTX_set_max_proto_version(serverContext_.get(), TLS1_2_VERSION), 1);
  tcp::socket serverSocket(io_), clientSocket(io_);
  connectedSockets(serverSocket, clientSocket);
  client_ = wrap(std::move(clientSocket), clientContext_.get(), TlsConnection::Side::client);
  HeldFlightPeer peer(serverContext_.get(), TlsConnection::Side::server, std::move(serverSocket));
  bool renegotiated = false;
  std::string before, after;
  spawn([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer.handshake());
    peer.write("before");
    co_await peer.sendHeld();
    // The client answers while it reads on.
    renegotiated = co_await peer.renegotiate();
    peer.write("after");
    co_await peer.sendHeld();
  });
  spawn([&]() -> asio::awaitable<void> {
    before = co_await readExactly(*client_, 6);
    after = co_await readExactly(*client_, 5);
  });
  runAll();
  EXPECT_EQ(before, "before");
  EXPECT_TRUE(renegotiated);
  EXPECT_EQ(after, "after");
}

// Counts the session tickets the client has taken in.
int ticketsTakenIn = 0;

// A session ticket carries no data: the read that takes it in neither returns data nor ends the
// stream, and asks for another wait; the data after it is read as usual.
TEST_F(TlsConnectionTest, TicketsLeaveTheConnectionWaiting) {
  ASSERT_EQ(SSL_CTX_set_num_tickets(serverContext_.get(), 1), 1);
  SSL_CTX_set_session_cache_mode(clientContext_.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(clientContext_.get(), [](SSL*, SSL_SESSION*) {
    ++ticketsTakenIn;
    return 0;
  });
  ticketsTakenIn = 0;
  tcp::socket serverSocket(io_), clientSocket(io_);
  connectedSockets(serverSocket, clientSocket);
  client_ = wrap(std::move(clientSocket), clientContext_.get(), TlsConnection::Side::client);
  HeldFlightPeer peer(serverContext_.get(), TlsConnection::Side::server, std::move(serverSocket));
  bool ticketReadWaits = false;
  std::string received;
  std::error_code end = asio::error::would_block;
  spawn([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer.handshake());
    co_await peer.sendHeld();  // the ticket
    asio::steady_timer later(io_, std::chrono::milliseconds(50));
    co_await later.async_wait(kAsTuple);
    peer.write("data");
    peer.closeNotify();
    co_await peer.sendHeld();
  });
  spawn([&]() -> asio::awaitable<void> {
    const Error handshakeError = co_await client_->handshake();
    EXPECT_FALSE(handshakeError) << handshakeError.text();
    char buffer[100];
    while (ticketsTakenIn == 0) {
      const Connection::Step step = client_->read(buffer);
      if (ticketsTakenIn == 0) {
        if (step.wait == Connection::Wait::none) break;
        co_await waitFor(*client_, step.wait);
        continue;
      }
      ticketReadWaits = step.wait == Connection::Wait::readable && step.bytes == 0;
    }
    std::tie(end, received) = co_await readToEnd(*client_);
  });
  runAll();
  EXPECT_EQ(ticketsTakenIn, 1);
  EXPECT_TRUE(ticketReadWaits);
  EXPECT_EQ(received, "data");
  EXPECT_FALSE(end) << end.message();
}

// Records as the peer receives them: the length field of every record header.
void recordLengths(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  if (writeP != 0 || contentType != SSL3_RT_HEADER || len < 5) return;
  const auto* header = static_cast<const unsigned char*>(buf);
  static_cast<std::vector<size_t>*>(arg)->push_back(size_t{header[3]} << 8 | header[4]);
}

TEST_F(TlsConnectionTest, DynamicRecordSizingStartsSmallAndGrows) {
  for (const bool dynamic : {true, false}) {
    SCOPED_TRACE(dynamic);
    std::vector<size_t> lengths;
    SSL_CTX_set_num_tickets(serverContext_.get(), 0);  // only data records reach the client
    SSL_CTX_set_msg_callback(clientContext_.get(), recordLengths);
    SSL_CTX_set_msg_callback_arg(clientContext_.get(), &lengths);
    tlsPair(dynamic);
    const size_t total = 256 * 1024;
    std::string got;
    spawn([&]() -> asio::awaitable<void> { co_await writeAll(*server_, pattern(total)); });
    spawn([&]() -> asio::awaitable<void> {
      co_await client_->handshake();
      lengths.clear();  // from here on only application data
      got = co_await readExactly(*client_, total);
    });
    runAll();
    EXPECT_TRUE(got == pattern(total));
    // TLS 1.3 adds 17 bytes to each record: its content type and the AEAD tag.
    std::vector<size_t> payloads;
    for (const size_t length : lengths) {
      if (length > 17) payloads.push_back(length - 17);
    }
    ASSERT_GT(payloads.size(), 3u);
    const size_t largest = *std::max_element(payloads.begin(), payloads.end());
    EXPECT_EQ(largest, 16384u);
    if (dynamic) {
      EXPECT_EQ(payloads[0], 1160u);
      EXPECT_EQ(payloads[1], 2320u);
      EXPECT_LT(payloads[2], payloads[3]);
    } else {
      EXPECT_EQ(payloads[0], 16384u);
    }
  }
}

}  // namespace
}  // namespace quorvelin
