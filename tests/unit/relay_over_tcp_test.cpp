#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "net/tcp_connection.h"
#include "relay/relay.h"

namespace quorvelin {
namespace {

using asio::ip::tcp;
using std::chrono::seconds;

std::string randomBytes(size_t size) {
  std::mt19937 generator(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

int queuedBytes(int fd, unsigned long request) {
  int bytes = 0;
  ::ioctl(fd, request, &bytes);
  return bytes;
}

// Reads a socket on its loop until end of stream or an error.
class Collector {
 public:
  explicit Collector(tcp::socket& socket) : socket_(socket) { readNext(); }
  bool done() const { return done_; }
  const std::string& bytes() const { return bytes_; }
  const std::error_code& end() const { return end_; }

 private:
  void readNext() {
    socket_.async_read_some(asio::buffer(chunk_), [this](std::error_code ec, size_t got) {
      bytes_.append(chunk_, got);
      if (ec) {
        end_ = ec;
        done_ = true;
        return;
      }
      readNext();
    });
  }

  tcp::socket& socket_;
  char chunk_[65536];
  std::string bytes_;
  std::error_code end_;
  bool done_ = false;
};

// Runs the loop until the condition holds; the time limit only keeps a relay that never gets
// there from hanging the test.
template <typename Condition>
bool runUntil(asio::io_context& io, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(seconds(1));
  }
  return condition();
}

// Sends on the loop, then ends the stream when asked; done once the kernel has taken it all.
class Sender {
 public:
  Sender(tcp::socket& socket, const std::string& bytes, bool thenEnd) {
    asio::async_write(socket, asio::buffer(bytes),
                      [&socket, thenEnd, this](std::error_code ec, size_t) {
                        EXPECT_FALSE(ec) << ec.message();
                        std::error_code ignored;
                        if (thenEnd) socket.shutdown(tcp::socket::shutdown_send, ignored);
                        done_ = true;
                      });
  }
  bool done() const { return done_; }

 private:
  bool done_ = false;
};

// Runs what is ready until nothing is: on loopback, bytes sent are already queued at the peer.
void settle(asio::io_context& io) {
  while (io.poll() > 0) {
  }
}

// A client and a backend with a relay between them: its accepted side towards the client, its
// dialled side towards the backend. Small buffers on the way into the backend make the relay
// hold what a backend that does not read leaves behind.
struct RelayedPair {
  asio::io_context& io;
  tcp::socket client;
  tcp::socket backend;
  tcp::socket accepted;
  tcp::socket dialled;
  int inSide;
  int toSide;

  RelayedPair(asio::io_context& context, tcp::acceptor& acceptor, bool smallBackendBuffers)
      : io(context), client(io), backend(io), accepted(io), dialled(io) {
    client.connect(acceptor.local_endpoint());
    accepted = acceptor.accept();
    backend.open(tcp::v4());
    if (smallBackendBuffers) backend.set_option(asio::socket_base::receive_buffer_size(4096));
    backend.connect(acceptor.local_endpoint());
    dialled = acceptor.accept();
    if (smallBackendBuffers) dialled.set_option(asio::socket_base::send_buffer_size(4096));
    inSide = accepted.native_handle();
    toSide = dialled.native_handle();
  }

  void relay() {
    pipeAndClose(io.get_executor(), std::make_unique<TcpConnection>(std::move(accepted)),
                 std::make_unique<TcpConnection>(std::move(dialled)));
  }

  // Bytes sent by the client that the kernel does not hold: they are in the relay's pipe.
  // Sockets count what is sent and not yet acknowledged, so this may count short, never over.
  int heldByRelay(size_t sent) {
    return static_cast<int>(sent) - queuedBytes(client.native_handle(), SIOCOUTQ) -
           queuedBytes(inSide, FIONREAD) - queuedBytes(toSide, SIOCOUTQ) -
           queuedBytes(backend.native_handle(), FIONREAD);
  }
};

class PlainRelayTest : public ::testing::Test {
 protected:
  // As in the service: a splice into a connection its peer has reset raises SIGPIPE.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

// The client sends and ends its stream while the backend reads nothing: the bytes wait in the
// relay's pipe with the end of stream behind them. They all reach the backend before the end of
// stream does, and the other direction still flows until the backend ends too.
TEST_F(PlainRelayTest, EndOfStreamBehindBytesInThePipeArrivesAfterThem) {
  RelayedPair pair(io, acceptor, true);
  pair.relay();
  const std::string payload = randomBytes(64 * 1024);
  const Sender sent(pair.client, payload, true);
  ASSERT_TRUE(runUntil(io, [&] { return sent.done(); }));
  // A slow machine sends the end some time after the kernel took it.
  ASSERT_TRUE(runUntil(io, [&] { return queuedBytes(pair.client.native_handle(), SIOCOUTQ) == 0; }))
      << "the end has not left";
  ASSERT_TRUE(runUntil(io, [&] { return pair.heldByRelay(payload.size()) > 0; }));

  Collector atBackend(pair.backend);
  ASSERT_TRUE(runUntil(io, [&] { return atBackend.done(); }));
  EXPECT_EQ(atBackend.end(), asio::error::eof);
  EXPECT_TRUE(atBackend.bytes() == payload) << atBackend.bytes().size() << " bytes";

  asio::write(pair.backend, asio::buffer("reply", 5));
  pair.backend.shutdown(tcp::socket::shutdown_send);
  Collector atClient(pair.client);
  ASSERT_TRUE(runUntil(io, [&] { return atClient.done(); }));
  EXPECT_EQ(atClient.bytes(), "reply");
  EXPECT_EQ(atClient.end(), asio::error::eof);
  io.run_for(seconds(5));
  EXPECT_TRUE(io.stopped()) << "the relay still runs";
}

// The backend resets while bytes for it wait in the relay's pipe: the relay closes both
// connections and ends at once, and the bytes it held are dropped with the pipe, never passed to
// the next relay.
TEST_F(PlainRelayTest, BackendResetWithBytesInThePipeEndsTheRelayAndDropsThem) {
  {
    RelayedPair pair(io, acceptor, true);
    pair.relay();
    const Sender sent(pair.client, randomBytes(64 * 1024), false);
    ASSERT_TRUE(runUntil(io, [&] { return sent.done(); }));
    ASSERT_TRUE(runUntil(io, [&] { return pair.heldByRelay(64 * 1024) > 0; }));

    pair.backend.set_option(asio::socket_base::linger(true, 0));
    pair.backend.close();
    Collector atClient(pair.client);
    ASSERT_TRUE(runUntil(io, [&] { return atClient.done(); }));
    EXPECT_EQ(atClient.bytes(), "");
    EXPECT_TRUE(atClient.end() == asio::error::eof ||
                atClient.end() == asio::error::connection_reset)
        << atClient.end().message();
    io.run_for(seconds(5));
    EXPECT_TRUE(io.stopped()) << "the relay still runs";
    io.restart();
  }

  RelayedPair next(io, acceptor, false);
  next.relay();
  const std::string payload = randomBytes(256 * 1024);
  Collector atBackend(next.backend);
  const Sender sent(next.client, payload, true);
  ASSERT_TRUE(runUntil(io, [&] { return atBackend.done(); }));
  EXPECT_TRUE(atBackend.bytes() == payload) << "the next relay got bytes that are not its own";
}

// The client resets while its bytes wait in the relay's pipe. Nothing waits to read from the
// client then, so the relay learns of it when it reads again: the backend gets what the pipe
// held (the kernel drops what it still queued), then the relay closes both and ends.
TEST_F(PlainRelayTest, ClientResetWithBytesInThePipeDeliversThemThenEndsTheRelay) {
  RelayedPair pair(io, acceptor, true);
  pair.relay();
  const std::string payload = randomBytes(64 * 1024);
  const Sender sent(pair.client, payload, false);
  ASSERT_TRUE(runUntil(io, [&] { return sent.done(); }));
  ASSERT_TRUE(runUntil(io, [&] { return pair.heldByRelay(payload.size()) > 0; }));
  settle(io);
  const size_t dropped = static_cast<size_t>(queuedBytes(pair.client.native_handle(), SIOCOUTQ) +
                                             queuedBytes(pair.inSide, FIONREAD));

  pair.client.set_option(asio::socket_base::linger(true, 0));
  pair.client.close();
  Collector atBackend(pair.backend);
  ASSERT_TRUE(runUntil(io, [&] { return atBackend.done(); }));
  EXPECT_TRUE(atBackend.bytes() == payload.substr(0, payload.size() - dropped))
      << atBackend.bytes().size() << " bytes of " << payload.size() - dropped;
  EXPECT_TRUE(atBackend.end() == asio::error::eof ||
              atBackend.end() == asio::error::connection_reset)
      << atBackend.end().message();
  io.run_for(seconds(5));
  EXPECT_TRUE(io.stopped()) << "the relay still runs";
}

// Without a descriptor to spare for a pipe, the relay copies: bytes flow both ways and each
// end of stream is passed on. A fresh thread starts with an empty pipe pool.
TEST_F(PlainRelayTest, RelayCopiesWhenNoPipeCanBeHad) {
  std::thread([] {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    RelayedPair pair(io, acceptor, false);
    const std::string request = randomBytes(1024 * 1024);
    const std::string reply = randomBytes(512 * 1024);

    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Every descriptor below the lowest free one is open: a limit there leaves none to open.
    const int lowestFree = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    ::close(lowestFree);
    rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    pair.relay();

    Collector atBackend(pair.backend);
    const Sender sentRequest(pair.client, request, true);
    const bool requestArrived = runUntil(io, [&] { return atBackend.done(); });
    Collector atClient(pair.client);
    const Sender sentReply(pair.backend, reply, true);
    const bool replyArrived = runUntil(io, [&] { return atClient.done(); });
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(requestArrived);
    EXPECT_EQ(atBackend.end(), asio::error::eof);
    EXPECT_TRUE(atBackend.bytes() == request) << atBackend.bytes().size() << " bytes";
    ASSERT_TRUE(replyArrived);
    EXPECT_EQ(atClient.end(), asio::error::eof);
    EXPECT_TRUE(atClient.bytes() == reply) << atClient.bytes().size() << " bytes";
    io.run_for(seconds(5));
    EXPECT_TRUE(io.stopped()) << "the relay still runs";
  }).join();
}

// A relay that waits holds no pipe, whether it has forwarded bytes or not yet: every relay on a
// worker splices through the one pipe that goes back to the worker's pool between reads. A
// fresh thread starts with an empty pool.
TEST_F(PlainRelayTest, WaitingRelaysHoldNoPipe) {
  std::thread([] {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    RelayedPair first(io, acceptor, false);
    RelayedPair second(io, acceptor, false);
    const size_t before = openDescriptors();
    first.relay();
    second.relay();
    // The first read of every direction borrowed the same pipe in turn.
    const size_t withOnePipe = before + 2;
    EXPECT_EQ(openDescriptors(), withOnePipe);
    for (RelayedPair* pair : {&first, &second}) {
      const std::string payload = randomBytes(256 * 1024);
      std::string received(payload.size(), '\0');
      bool arrived = false;
      asio::async_read(pair->backend, asio::buffer(received), [&](std::error_code ec, size_t) {
        EXPECT_FALSE(ec);
        arrived = true;
      });
      const Sender sent(pair->client, payload, false);
      ASSERT_TRUE(runUntil(io, [&] { return arrived; }));
      settle(io);
      EXPECT_TRUE(received == payload);
    }
    EXPECT_EQ(openDescriptors(), withOnePipe) << "a relay kept a pipe of its own";
  }).join();
}

}  // namespace
}  // namespace quorvelin
