#pragma once

#include <optional>
#include <string>

#include "session/session.hpp"

namespace tarvonic::statistic {

// Sessions always carry an id; an absent one prints empty rather than failing a log line.
inline std::string id_text(const std::optional<SessionId>& id) {
  return id ? to_string(*id) : std::string();
}

}  // namespace tarvonic::statistic
