#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "outbound/direct/stream_adapter.hpp"

namespace tarvonic::inbound::listener {

// An accepted TCP connection behind the stream interface the dispatcher takes.
using TcpStream = outbound::direct::StreamAdapter<boost::asio::ip::tcp::socket>;

}  // namespace tarvonic::inbound::listener
