#pragma once

#include "common/error.hpp"

namespace tarvonic::hub {

// A `tun_fd` from the configuration, checked and duplicated: it must be an open character device
// attached to a tun interface (not tap). The instance owns and closes only the returned copy; the
// caller's descriptor stays open. Anything else fails with a text naming the descriptor.
Result<int> adopt_tun_fd(int fd);

}  // namespace tarvonic::hub
