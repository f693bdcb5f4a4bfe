#pragma once

// The completion token of every awaited operation that reports its error beside its result
// instead of throwing it. Asio moved as_tuple out of its experimental namespace in 1.24 and
// dropped the old name in 1.30; Debian 12 has 1.22 and Debian 13 has 1.30.

#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>

#if ASIO_VERSION >= 102400
#include <asio/as_tuple.hpp>
#else
#include <asio/experimental/as_tuple.hpp>
#endif

namespace quorvelin {

#if ASIO_VERSION >= 102400
inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
#else
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
#endif

}  // namespace quorvelin
