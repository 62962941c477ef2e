#pragma once

#include <optional>
#include <string>

#include "inbound/http/connector.hpp"

namespace tarvonic::inbound::http {

// The plain-HTTP origin connection that a client connection's last request left open, for the
// next request of that client to the same origin. Owned by the client connection, so it goes
// when that does. Only a connection whose socket can be checked is kept: before it is used
// again, the origin must have sent nothing and not closed.
class KeptOrigin {
 public:
  // The kept connection to `origin` if it is still quiet; any other kept connection is dropped.
  std::optional<Upstream> take(const std::string& origin);
  // Keeps `upstream` for later requests to `origin`, in place of any other.
  void keep(std::string origin, Upstream upstream);
  bool empty() const { return !upstream_; }

 private:
  std::string origin_;
  std::optional<Upstream> upstream_;
};

}  // namespace tarvonic::inbound::http
