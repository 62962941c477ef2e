#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "common/error.hpp"
#include "outbound/outbound.hpp"

namespace tarvonic::dispatcher {

// Whether bytes may move from `from` to `to` in the kernel: both are plain TCP sockets, and a
// write to a closed peer cannot end the process (SIGPIPE is not left at its default, which a
// splice into a socket would raise).
bool can_splice(outbound::ProxyStream& from, outbound::ProxyStream& to);

// Moves what `from` sends into `to` through a pipe until `from` ends, without passing the bytes
// through user space. The streams' counts see every piece as a read and a write would. Ends
// early on the first failure (`failed_on` names the stream whose operation failed) and on
// cancellation. Does not half-close `to`.
boost::asio::awaitable<Result<std::uint64_t>> splice_to_end(
    outbound::ProxyStream& from, outbound::ProxyStream& to,
    const outbound::ProxyStream*& failed_on);

}  // namespace tarvonic::dispatcher
