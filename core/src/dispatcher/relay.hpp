#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "common/error.hpp"
#include "outbound/outbound.hpp"

namespace tarvonic::dispatcher {

inline constexpr std::size_t kRelayBufferSize = 8192;
inline constexpr std::string_view kWriteZeroText = "write zero byte into writer";

struct RelayCounts {
  std::uint64_t left_to_right = 0;  // from `left` into `right`
  std::uint64_t right_to_left = 0;
};

// A failure that only says a peer closed its connection while the other end still sent (a reset
// or a broken pipe).
bool peer_went_away(const Error& error);

// Why a relay ended early, and whether it was an operation on `left` that failed.
struct RelayFailure {
  Error error;
  bool on_left = false;
};

// Copies both ways at once until each side has ended its sending, passing each end on as a
// half-close. The first failure on either side ends both directions and is returned.
boost::asio::awaitable<Result<RelayCounts>> relay(outbound::ProxyStream& left,
                                                  outbound::ProxyStream& right);
// The same, saying which side failed.
boost::asio::awaitable<std::expected<RelayCounts, RelayFailure>> relay_sides(
    outbound::ProxyStream& left, outbound::ProxyStream& right);

}  // namespace tarvonic::dispatcher
