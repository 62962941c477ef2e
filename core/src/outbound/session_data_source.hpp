#pragma once

#include <memory>
#include <string_view>

namespace tarvonic {

struct SessionData;

namespace outbound {

// Where the dispatcher's datagram road finds the current session data of an outbound, without
// knowing who keeps it (the trojanx session manager does).
class SessionDataSource {
 public:
  virtual ~SessionDataSource() = default;
  // The data published for `outbound`, or null; never waits on the network.
  virtual std::shared_ptr<const SessionData> lookup(std::string_view outbound) const = 0;
};

}  // namespace outbound
}  // namespace tarvonic
