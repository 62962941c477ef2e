#pragma once

#include <boost/asio/io_context.hpp>

namespace zyvra {

// The one thread that runs the network I/O of the application's utilities (DNS queries and
// websockets). Made on first use; stopped and joined when the process exits.
boost::asio::io_context& utilitiesIoContext();

}  // namespace zyvra
