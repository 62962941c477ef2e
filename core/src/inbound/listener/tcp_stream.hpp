#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "proxy/direct/stream_adapter.hpp"

namespace tarvonic::proxy::inbound {

// An accepted TCP connection behind the stream interface the dispatcher takes.
using TcpStream = direct::StreamAdapter<boost::asio::ip::tcp::socket>;

}  // namespace tarvonic::proxy::inbound
