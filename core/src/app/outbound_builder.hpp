#pragma once

#include <memory>
#include <string>

#include "app/config.hpp"
#include "app/loader.hpp"
#include "outbound/remote_server_addr.hpp"

namespace tarvonic::app {

// Parameters of one trojanx session registration. Its control connection is always
// certificate-checked, whatever the proxy's skip_cert_verify says.
struct SessionServer {
  std::string server_name;
  std::string password;
  std::string client_version;
  // The very object the proxy's own connector holds.
  std::shared_ptr<outbound::RemoteServerAddr> remote;
};

inline constexpr std::string_view kDirectOutbound = "DIRECT";
inline constexpr std::string_view kRejectOutbound = "REJECT";

// The outbound map of a freshly read configuration: "DIRECT", "REJECT" and one connector per
// proxy entry. trojanx entries with `enable_session` go into `session_servers` as well. Opens no
// connection and resolves no name; the first failing entry fails the whole build.
ConfigResult<OutboundMap> build_outbounds(const Config& config, SessionServerMap& session_servers);

}  // namespace tarvonic::app
