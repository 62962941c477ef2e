#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "outbound/outbound.hpp"
#include "outbound/trojanx/trojanx_params.hpp"
#include "outbound/trojanx/trojanx_settings.hpp"
#include "session/address.hpp"
#include "session/session.hpp"

namespace tarvonic::outbound::trojanx {

// What one call of a trojanx outbound sends: the outbound's values and the session's.
struct TrojanxRequest {
  std::string password;
  std::string client_version;
  std::string router_name;
  std::optional<std::string> source_name;
  std::shared_ptr<const SessionData> session_data;
  std::optional<boost::asio::ip::address_v4> outbound_addr;
  std::optional<SessionId> session_uuid;

  // The outbound's values with the session's: a session's own source name wins, and with it
  // the outbound address follows the source that was chosen.
  static TrojanxRequest build(const TrojanxSettings& settings, const Session& session);
};

namespace request_kind {
struct Connect {
  TrojanxRequest request;
  Address target;
};
struct Datagram {
  TrojanxRequest request;
};
struct Mux {
  std::string client_version;
};
}  // namespace request_kind
using TrojanxRequestKind =
    std::variant<request_kind::Connect, request_kind::Datagram, request_kind::Mux>;

inline constexpr std::string_view kMuxTarget = "MUX_CONN";
inline constexpr std::string_view kBadRouterName =
    "not implemented: trojanx router_name must be starts with 'smart' or 'line'";

// The route name to send and the source name that goes with it.
struct RouteFields {
  std::string route_name;
  std::optional<std::string> source_name;
};

// Route names begin with "smart" or "line"; which one is sent depends on whether there is a
// (non-empty) source name. Any other name cannot be sent.
Result<RouteFields> rewrite_router_name(std::string_view router_name,
                                        const std::optional<std::string>& source_name);

// The number between the first "_" and the next one (or the end); 0 when there is none.
std::uint32_t parse_route_suffix(std::string_view text);

// Writes a target into params: a domain as `DomainName`, an IP address (v4 or v6) as `IPv4`.
void set_target(TrojanxParams& params, const Address& target);
// Writes the route fields and the outbound address of a request into params.
Result<void> set_route(TrojanxParams& params, const TrojanxRequest& request);

Result<TrojanxParams> request_params(const TrojanxRequestKind& kind);
// The whole header, "foliv" to the last params byte; logs the request at DEBUG.
Result<Bytes> encode_request_header(const TrojanxRequestKind& kind);
// Writes the header; nothing is read back.
boost::asio::awaitable<Result<void>> send_request_header(const TrojanxRequestKind& kind,
                                                         ProxyStream& stream);

}  // namespace tarvonic::outbound::trojanx
