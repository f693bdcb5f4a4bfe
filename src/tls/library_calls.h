#pragma once

// What the files of the TLS connection share: the conventions of the library's calls.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/use_awaitable.hpp>
#include <system_error>

#include "net/as_tuple.h"

namespace quorvelin {

// SSL_get_error reads the thread's error queue, which must be empty before each call. Failures
// empty it as they are reported, so it is nearly always empty: looking costs far less than
// clearing every slot.
inline void clearStaleErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

inline bool wantsSocket(int sslError) {
  return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE;
}

// A failed read or write: the system's error where there was one, else a protocol error.
inline std::error_code streamFailure(int sslError, int callErrno) {
  ERR_clear_error();
  if (sslError == SSL_ERROR_SYSCALL && callErrno != 0) return {callErrno, std::system_category()};
  return std::make_error_code(std::errc::protocol_error);
}

// The library's callback at each step of a handshake, for a listener where the kernel offers TLS.
void offerKernelTlsWhereItFollows(const SSL* ssl, int where, int);

}  // namespace quorvelin
