#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "outbound/outbound.hpp"

namespace tarvonic::transport {

inline constexpr const char* kEarlyEof = "early eof";

// Fills the whole buffer; a stream that ends first fails with kind "unexpected end of file".
boost::asio::awaitable<Result<void>> read_exact(outbound::ProxyStream& stream,
                                                std::span<std::uint8_t> buf);

inline bool is_early_eof(const Error& e) { return e.kind() == ErrorKind::UnexpectedEof; }

}  // namespace tarvonic::transport
