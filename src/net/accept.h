#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvelin {

struct Accepted {
  std::error_code error;
  asio::ip::tcp::socket socket;
  // The queue was found empty on the way, and the connection is one that came after the wait.
  bool waited = false;
};

// Takes the next connection from the listening socket, waiting for one where none is queued, as
// Asio's async_accept does. The socket comes non-blocking and closed on exec from accept4
// itself, so that neither costs a system call of its own. A client that left while queued is
// passed over; a closed listener ends the wait with operation_aborted. A wait cancelled while
// the listener stays open (AcceptTurns::callOthers) looks at the queue again.
asio::awaitable<Accepted> acceptNext(asio::ip::tcp::acceptor& acceptor);

// The workers that accept on their own handles of one listening socket, each on its own
// worker's loop. The kernel queues a burst of connections behind one edge, which wakes one
// worker: taken greedily, the whole burst would stay on that worker for life. So a worker takes
// at most kAcceptsPerTurn connections per turn of its loop. When it took that many, more may be
// queued with no edge to come for them: the first time since it was woken, it calls every other
// worker to the queue, which then look at it at once. Each worker's loop goes on in turns
// between its other work, so a burst spreads over the workers that are free.
class AcceptTurns : public std::enable_shared_from_this<AcceptTurns> {
 public:
  // One, and one more that shows others are queued: a lone connection calls no other worker.
  static constexpr size_t kAcceptsPerTurn = 2;

  // One seat per worker that accepts, by the executor of its loop.
  explicit AcceptTurns(std::vector<asio::any_io_executor> executors);

  size_t seats() const { return seats_.size(); }
  // The seat's handle takes turns until leave; both on the seat's own worker.
  void join(size_t seat, asio::ip::tcp::acceptor& handle);
  void leave(size_t seat);
  // Has every other seat's worker look at the queue now: a waiting accept is cancelled, which
  // makes it look again.
  void callOthers(size_t from);

 private:
  struct Seat {
    asio::any_io_executor executor;
    // Touched only on the seat's worker.
    asio::ip::tcp::acceptor* handle = nullptr;
  };

  std::vector<Seat> seats_;
};

// Registers the listening socket with its worker's event loop so that a new connection wakes one
// of the workers waiting on their handles of the socket, not every one of them. Where the kernel
// cannot, the registration stays as it was and every waiting worker wakes, as before. The kernel
// wakes the waiting worker registered first: registering again puts this worker last in line.
std::error_code wakeOneWorker(asio::ip::tcp::acceptor& acceptor);

}  // namespace quorvelin
