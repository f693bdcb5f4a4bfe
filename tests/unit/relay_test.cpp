#include "relay/relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "net/tcp_connection.h"

namespace quorvelin {
namespace {

using asio::ip::tcp;

enum class Fault { none, read, write };
// Whether the connection leaves its bytes to the kernel for the relay to splice, as TCP and
// kernel TLS do, or has them read and written through it.
enum class Route { copy, splice };

// What a tracked connection tells of itself.
struct Probe {
  bool destroyed = false;
  int writes = 0;  // calls of write
};

// A TCP connection that tells when it is destroyed and how often it was written to, and can be
// made to throw from its reads or its writes, as a failed allocation would.
class TrackedConnection final : public Connection {
 public:
  TrackedConnection(tcp::socket socket, Fault fault, Probe& probe, Route route = Route::copy)
      : inner_(std::move(socket)), fault_(fault), probe_(probe), route_(route) {}
  ~TrackedConnection() override { probe_.destroyed = true; }

  Step read(std::span<char> buffer) override {
    if (fault_ == Fault::read) throw std::bad_alloc();
    return inner_.read(buffer);
  }
  Step write(std::span<const char> data) override {
    ++probe_.writes;
    if (fault_ == Fault::write) throw std::bad_alloc();
    return inner_.write(data);
  }
  Step shutdownSend(bool closesNext) override { return inner_.shutdownSend(closesNext); }
  void wait(Wait what, ReadyHandler ready) override { inner_.wait(what, std::move(ready)); }
  void close() override { inner_.close(); }
  int spliceSource() override { return route_ == Route::splice ? inner_.spliceSource() : -1; }
  int spliceSink() override { return route_ == Route::splice ? inner_.spliceSink() : -1; }

 private:
  TcpConnection inner_;
  Fault fault_;
  Probe& probe_;
  Route route_;
};

// Whether the relay closed its end: the peer then reads end of stream or a reset. The wait only
// keeps a relay that never closes from hanging the test.
bool closedByRelay(tcp::socket& peer) {
  pollfd readable{peer.native_handle(), POLLIN, 0};
  if (::poll(&readable, 1, 5000) != 1) return false;
  char byte;
  std::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// A client and a backend over loopback, each connected to the end of it that the relay gets.
struct Loopback {
  explicit Loopback(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        client(io),
        backend(io),
        inSide(io),
        toSide(io) {
    client.connect(acceptor.local_endpoint());
    inSide = acceptor.accept();
    backend.connect(acceptor.local_endpoint());
    toSide = acceptor.accept();
  }

  tcp::acceptor acceptor;
  tcp::socket client, backend;
  tcp::socket inSide, toSide;  // the relay's
};

struct ThrowCase {
  const char* name;
  Fault client;   // the fault of conn_in
  Fault backend;  // the fault of conn_to
  bool clientSends;
};

// Each direction in turn throws from its read or from its write: the relay still closes both
// connections, releases them and ends, and nothing it left behind is touched after that.
TEST(RelayTest, ThrowInEitherDirectionClosesAndReleasesBoth) {
  const ThrowCase cases[] = {
      {"client-to-backend read", Fault::read, Fault::none, true},
      {"client-to-backend write", Fault::none, Fault::write, true},
      {"backend-to-client read", Fault::none, Fault::read, false},
      {"backend-to-client write", Fault::write, Fault::none, false},
  };
  for (const ThrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Loopback sockets(io);
    tcp::socket &client = sockets.client, &backend = sockets.backend;

    Probe in, to;
    pipeAndClose(io.get_executor(),
                 std::make_unique<TrackedConnection>(std::move(sockets.inSide), c.client, in),
                 std::make_unique<TrackedConnection>(std::move(sockets.toSide), c.backend, to));
    asio::write(c.clientSends ? client : backend, asio::buffer("x", 1));
    io.run_for(std::chrono::seconds(10));

    EXPECT_TRUE(io.stopped()) << "a direction still runs";
    EXPECT_TRUE(in.destroyed);
    EXPECT_TRUE(to.destroyed);
    EXPECT_TRUE(closedByRelay(client));
    EXPECT_TRUE(closedByRelay(backend));
  }
}

std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

// Blocking reads and writes that give up after a while, so that a stuck relay fails the test
// instead of hanging it.
void giveUpAfterAWhile(tcp::socket& socket) {
  const timeval limit{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::string readToEnd(tcp::socket& socket) {
  std::string received;
  char chunk[65536];
  std::error_code ec;
  while (size_t got = socket.read_some(asio::buffer(chunk), ec)) received.append(chunk, got);
  return received;
}

// A backend that reads late through small socket buffers: the relay's writes are taken only in
// part, and the turns finish them after waits. Several MiB move in turns of their own; the data
// arrives whole and in order, the half-close follows it, and the reply still comes back. The
// same where both ends leave their bytes to the kernel and the relay splices them: then nothing
// is written through the connections.
TEST(RelayTest, LateSinkGetsEverythingInOrderThenTheHalfClose) {
  for (const Route route : {Route::copy, Route::splice}) {
    SCOPED_TRACE(route == Route::splice ? "splice" : "copy");
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io), backend(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket inSide = acceptor.accept();
    backend.open(tcp::v4());
    backend.set_option(asio::socket_base::receive_buffer_size(4096));
    backend.connect(acceptor.local_endpoint());
    tcp::socket toSide = acceptor.accept();
    toSide.set_option(asio::socket_base::send_buffer_size(4096));
    inSide.non_blocking(true);
    toSide.non_blocking(true);
    giveUpAfterAWhile(client);
    giveUpAfterAWhile(backend);

    Probe in, to;
    pipeAndClose(io.get_executor(),
                 std::make_unique<TrackedConnection>(std::move(inSide), Fault::none, in, route),
                 std::make_unique<TrackedConnection>(std::move(toSide), Fault::none, to, route));
    std::thread loop([&io] { io.run_for(std::chrono::seconds(30)); });
    const std::string upload = pattern(5 << 20);
    std::thread sender([&] {
      asio::write(client, asio::buffer(upload));
      client.shutdown(tcp::socket::shutdown_send);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string received = readToEnd(backend);
    asio::write(backend, asio::buffer(std::string_view("reply")));
    backend.shutdown(tcp::socket::shutdown_send);
    const std::string reply = readToEnd(client);
    sender.join();
    loop.join();

    EXPECT_EQ(received.size(), upload.size());
    EXPECT_TRUE(received == upload);
    EXPECT_EQ(reply, "reply");
    EXPECT_TRUE(io.stopped()) << "a direction still runs";
    EXPECT_TRUE(in.destroyed);
    EXPECT_TRUE(to.destroyed);
    if (route == Route::splice) EXPECT_EQ(in.writes + to.writes, 0);
  }
}

// A TCP connection that takes every byte it is given and keeps it, then asks to be written again,
// as the TLS connection does with records the socket did not take: the relay then calls again
// with no bytes, after giving back the buffer they came from.
class KeepingConnection final : public Connection {
 public:
  explicit KeepingConnection(tcp::socket socket) : inner_(std::move(socket)) {}

  Step read(std::span<char> buffer) override { return inner_.read(buffer); }
  Step write(std::span<const char> data) override {
    if (kept_.empty()) {
      kept_.assign(data.begin(), data.end());
      return Step::waitFor(Wait::writable, data.size());
    }
    EXPECT_TRUE(data.empty()) << "written again with bytes while it keeps some";
    const Step sent = inner_.write(kept_);
    if (sent.error) return sent;
    kept_.erase(0, sent.bytes);
    return kept_.empty() ? Step{} : Step::waitFor(Wait::writable);
  }
  Step shutdownSend(bool closesNext) override { return inner_.shutdownSend(closesNext); }
  void wait(Wait what, ReadyHandler ready) override { inner_.wait(what, std::move(ready)); }
  void close() override { inner_.close(); }
  int spliceSource() override { return -1; }
  int spliceSink() override { return -1; }

 private:
  TcpConnection inner_;
  std::string kept_;
};

// A destination that keeps whole writes and sends them after a wait gets every byte in order and
// the end after them; its calls with nothing to add never reach into a buffer given back.
TEST(RelayTest, DestinationThatKeepsWholeWritesGetsEverything) {
  asio::io_context io;
  Loopback sockets(io);
  tcp::socket &client = sockets.client, &backend = sockets.backend;
  giveUpAfterAWhile(client);
  giveUpAfterAWhile(backend);

  Probe in;
  pipeAndClose(io.get_executor(),
               std::make_unique<TrackedConnection>(std::move(sockets.inSide), Fault::none, in),
               std::make_unique<KeepingConnection>(std::move(sockets.toSide)));
  std::thread loop([&io] { io.run_for(std::chrono::seconds(30)); });
  const std::string upload = pattern(1 << 20);
  std::thread sender([&] {
    asio::write(client, asio::buffer(upload));
    client.shutdown(tcp::socket::shutdown_send);
  });
  const std::string received = readToEnd(backend);
  backend.shutdown(tcp::socket::shutdown_send);
  sender.join();
  loop.join();

  EXPECT_EQ(received.size(), upload.size());
  EXPECT_TRUE(received == upload);
  EXPECT_TRUE(in.destroyed);
}

// A destination that says it took more than it was given: the relay would skip past its buffer.
class OvertakingConnection final : public Connection {
 public:
  explicit OvertakingConnection(tcp::socket socket) : inner_(std::move(socket)) {}

  Step read(std::span<char> buffer) override { return inner_.read(buffer); }
  Step write(std::span<const char> data) override { return {{}, data.size() + 1, Wait::none}; }
  Step shutdownSend(bool closesNext) override { return inner_.shutdownSend(closesNext); }
  void wait(Wait what, ReadyHandler ready) override { inner_.wait(what, std::move(ready)); }
  void close() override { inner_.close(); }
  int spliceSource() override { return -1; }
  int spliceSink() override { return -1; }

 private:
  TcpConnection inner_;
};

// The checked builds stop at a broken invariant, naming it, before any byte goes astray.
TEST(RelayInvariantDeathTest, ADestinationThatTakesMoreThanItIsGivenStopsTheRelay) {
#if QUORVELIN_CHECK_INVARIANTS
  EXPECT_DEATH(
      {
        asio::io_context io;
        Loopback sockets(io);
        asio::write(sockets.client, asio::buffer(std::string("bytes")));
        pipeAndClose(io.get_executor(), std::make_unique<TcpConnection>(std::move(sockets.inSide)),
                     std::make_unique<OvertakingConnection>(std::move(sockets.toSide)));
        io.run_for(std::chrono::seconds(10));
      },
      "invariant broken at .*relay\\.cpp:[0-9]+: step\\.bytes <= rest\\.size\\(\\)");
#else
  GTEST_SKIP() << "the release build checks no invariants";
#endif
}

}  // namespace
}  // namespace quorvelin
