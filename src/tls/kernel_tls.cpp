#include "tls/kernel_tls.h"

#include <arpa/inet.h>
#include <linux/tls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/owned_fd.h"

namespace quorvelin {

namespace {

enum class Offer { unknown, yes, no };

std::atomic<Offer> kernelOffer{Offer::unknown};
std::atomic<Offer> tls13Rekeying{Offer::unknown};

// Keys for a socket that never sends: the kernel checks their form, not their worth.
bool setTls13SendKeys(int fd) {
  tls12_crypto_info_aes_gcm_128 keys{};
  keys.info.version = TLS_1_3_VERSION;
  keys.info.cipher_type = TLS_CIPHER_AES_GCM_128;
  return ::setsockopt(fd, SOL_TLS, TLS_TX, &keys, sizeof keys) == 0;
}

// A kernel before 6.14 refuses a second set of keys on a socket (EBUSY); a later one takes
// them, which is how it follows a TLS 1.3 key update. Only a connected socket can tell; without
// descriptors to ask with, the answer is unknown and the next connection asks again.
Offer kernelTakesNewTls13Keys() {
  const OwnedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const OwnedFd dialled(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener || !dialled) return Offer::unknown;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(dialled.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Offer::no;
  }
  const bool takes = ::setsockopt(dialled.get(), IPPROTO_TCP, TCP_ULP, "tls", 3) == 0 &&
                     setTls13SendKeys(dialled.get()) && setTls13SendKeys(dialled.get());
  return takes ? Offer::yes : Offer::no;
}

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

bool kernelFollowsTls13KeyUpdates() {
  const Offer known = tls13Rekeying.load(std::memory_order_relaxed);
  if (known != Offer::unknown) return known == Offer::yes;
  const Offer follows = OpenSSL_version_num() >= 0x30200000L && kernelOffersTls()
                            ? kernelTakesNewTls13Keys()
                            : Offer::no;
  if (follows != Offer::unknown) tls13Rekeying.store(follows, std::memory_order_relaxed);
  return follows == Offer::yes;
}

}  // namespace quorvelin
