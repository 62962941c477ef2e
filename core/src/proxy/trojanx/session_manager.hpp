#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "session/session.hpp"

namespace tarvonic::proxy::trojanx {

// Keeps the current session data of every trojanx proxy, by outbound name. The dispatcher's
// datagram road reads it for each new association.
class SessionManager {
 public:
  // The data published for `outbound`, or null. Holds the read lock for one lookup and copy and
  // never waits on the network.
  std::shared_ptr<const SessionData> lookup(std::string_view outbound) const {
    std::shared_lock lock(mutex_);
    auto it = table_.find(std::string(outbound));
    return it == table_.end() ? nullptr : it->second;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const SessionData>> table_;
};

}  // namespace tarvonic::proxy::trojanx
