#include "tls/kernel_tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quorvelin {

namespace {

enum class Offer { unknown, yes, no };

std::atomic<Offer> kernelOffer{Offer::unknown};

}  // namespace

bool kernelOffersTls() {
  const Offer known = kernelOffer.load(std::memory_order_relaxed);
  if (known != Offer::unknown) return known == Offer::yes;
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a descriptor to ask with, the library may try; the next connection asks again.
  if (probe < 0) return true;
  // The kernel looks the layer up (loading its module where it may) before it looks at the
  // socket: an unknown layer is ENOENT, a known one refuses an unconnected socket otherwise.
  const bool offered = ::setsockopt(probe, IPPROTO_TCP, TCP_ULP, "tls", 3) == 0 || errno != ENOENT;
  ::close(probe);
  kernelOffer.store(offered ? Offer::yes : Offer::no, std::memory_order_relaxed);
  return offered;
}

}  // namespace quorvelin
