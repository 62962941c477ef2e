#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/outbound_builder.hpp"
#include "common/error.hpp"
#include "outbound/outbound.hpp"
#include "outbound/tls/tls_connector.hpp"
#include "outbound/trojanx/session_data.hpp"
#include "outbound/trojanx/trojanx_params.hpp"

namespace tarvonic::outbound::trojanx {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::string_view kControlTarget = "CONTROL_CONN";

// The TLS client of every control connection of one instance: the shared versions, suites and
// groups, no ALPN, and the server's certificate always checked against the roots (null: the
// built-in ones; tests pass their own), since the session registration carries the password.
struct ControlTlsConfig {
  tls::TlsClientConfig verified;
};
Result<ControlTlsConfig> make_control_tls_config(X509_STORE* roots = nullptr);

// One live control connection, owned by the session manager's task.
struct SessionConnection {
  ProxyStreamPtr stream;
  std::chrono::seconds lifetime{0};
  std::chrono::steady_clock::time_point created_at;
  std::optional<std::chrono::nanoseconds> last_rtt;
  std::uint32_t session_id = 0;
};

struct ControlSession {
  SessionConnection connection;
  SessionData data;
};

// The params of the control request: password, command 0x43, the domain "CONTROL_CONN", the
// client version when there is one, and the core version.
TrojanxParams control_request_params(const std::string& password,
                                     const std::string& client_version);

// The session data in a control reply; invalid data when the address or the session id is
// missing or malformed.
Result<SessionData> session_data_from_reply(const TrojanxParams& reply);

// Relay address, TCP (with one backup retry), TLS, request and reply, from start to finish.
// Has no time limit of its own: the caller bounds it, and dropping it closes what it opened.
boost::asio::awaitable<Result<ControlSession>> connect_control(
    const ControlTlsConfig& tls_config, std::shared_ptr<const Context> context,
    const DialOptions& dial, const app::SessionServer& server, std::chrono::seconds lifetime,
    const SteadyClock& clock);

// One keepalive message: the 16-bit length and the params, which carry the last round trip in
// milliseconds when there is one. Takes the round trip out, so it is sent once.
Bytes keepalive_request(std::optional<std::chrono::nanoseconds>& last_rtt);

// Sends one keepalive and reads the answer; yields the round trip.
boost::asio::awaitable<Result<std::chrono::nanoseconds>> exchange_keepalive(
    SessionConnection& connection, const SteadyClock& clock);

}  // namespace tarvonic::outbound::trojanx
