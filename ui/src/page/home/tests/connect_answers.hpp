#pragma once

// The stand-in's answers for a connect: the region check passes, and the configuration and group
// rules of every country are those of `fixture`, by default fixtures/connect.json (whose rules
// target its proxies).

#include <fstream>
#include <nlohmann/json.hpp>

#include "backend_peer.hpp"

namespace appcore::testing {

inline nlohmann::json connectFixture() {
  std::ifstream in(CONNECT_FIXTURE_FILE);
  return nlohmann::json::parse(in);
}

inline void scriptConnectAnswers(BackendPeer& backend,
                                 const nlohmann::json& fixture = connectFixture()) {
  const auto ok = [](nlohmann::json data) {
    return nlohmann::json::array(
        {{{"status", 200},
          {"times", 0},
          {"body", {{"code", "0"}, {"msg", ""}, {"success", true}, {"data", std::move(data)}}}}});
  };
  backend.script("/kestrom/api/clientUser/regionalRestrict/check", ok(true));
  backend.script("/kestrom/api/pickUpPoint/config", ok(fixture["pickUpPointConfig"]));
  backend.script("/kestrom/api/groupRule/get", ok(fixture["groupRule"]));
}

}  // namespace appcore::testing
