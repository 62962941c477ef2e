#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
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

// Copies both ways at once until each side has ended its sending, passing each end on as a
// half-close. The first failure on either side ends both directions and is returned.
boost::asio::awaitable<Result<RelayCounts>> relay(outbound::ProxyStream& left,
                                                  outbound::ProxyStream& right);

}  // namespace tarvonic::dispatcher
