/*
 * Turns settings and a session into the params of a request and sends them as the first frame on a
 * stream. TrojanxRequest::build settles which source and outbound address apply, and
 * request_params then fills in the params for a connect, datagram or mux request. The router name
 * is rewritten on the way so that its smart or line form agrees with whether a source is named. A
 * router name with neither prefix fails the request before a byte is written.
 */
#include "outbound/trojanx/trojanx_request.hpp"

#include <fmt/format.h>

#include "dravik-tracing/log.hpp"
#include "outbound/trojanx/trojanx_frame.hpp"

namespace tarvonic::outbound::trojanx {

namespace {

constexpr const char* kLogTarget = "tarvonic::proxy::trojanx";
constexpr std::string_view kSmart = "smart";
constexpr std::string_view kLine = "line";

// Replaces every match from left to right and does not search the inserted text again. `from` must
// not be empty, or the loop would match at the same place for ever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The outbound address as the relays' logs show it: its octets read little-endian.
std::uint32_t outbound_number(const std::optional<boost::asio::ip::address_v4>& addr) {
  if (!addr) return 0;
  auto b = addr->to_bytes();
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

Result<TrojanxParams> stream_request_params(const TrojanxRequest& request, TrojanxCommand command,
                                            const Address& target) {
  TrojanxParams p;
  p.password = request.password;
  p.command = command;
  p.client_version = request.client_version;
  set_target(p, target);
  // Without a session id the field stays empty, and the encoder then leaves it out; the log line
  // below prints a default id instead.
  if (request.session_uuid) {
    p.session_uuid.assign(request.session_uuid->begin(), request.session_uuid->end());
  }
  if (auto r = set_route(p, request); !r) return fail(r.error());
  TV_DEBUG(kLogTarget,
           "trojanx send request header with cmd({}), target_addr({}), params({},{},{},{})",
           static_cast<int>(command), target.to_string(), p.router_name, p.source_name,
           outbound_number(request.outbound_addr),
           to_string(request.session_uuid.value_or(SessionId{})));
  return p;
}

// ASCII letters compared without regard to case, as the relays name their sources.
bool same_source(std::string_view a, std::string_view b) {
  // Equal lengths are required first, which also keeps b[i] in range. Bytes outside A to Z must
  // match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

TrojanxRequest TrojanxRequest::build(const TrojanxSettings& settings, const Session& session) {
  TrojanxRequest r;
  r.password = settings.password;
  r.client_version = settings.client_version;
  r.router_name = settings.router_name;
  // The session's source takes precedence over the settings. If it matches the configured source,
  // as "alpha" matches "Alpha", the configured address is used; otherwise the session's own
  // address, which may be absent.
  if (session.source_name) {
    r.source_name = session.source_name;
    r.outbound_addr =
        settings.source_name && same_source(*settings.source_name, *session.source_name)
            ? settings.outbound
            : session.outbound_ip;
  } else if (session.outbound_ip) {
    // source_name stays unset here even if the settings have one, so the route will take its smart
    // form.
    r.outbound_addr = session.outbound_ip;
  } else {
    r.source_name = settings.source_name;
    r.outbound_addr = settings.outbound;
  }
  r.session_data = session.session_data;
  r.session_uuid = session.session_id;
  return r;
}

// With a source, "smart_5" becomes "line_5"; without one, "line_5" becomes "smart_5". An empty
// source counts as none. Every occurrence of the word is replaced, not just the prefix.
Result<RouteFields> rewrite_router_name(std::string_view router_name,
                                        const std::optional<std::string>& source_name) {
  const bool has_source = source_name && !source_name->empty();
  if (router_name.starts_with(kSmart)) {
    if (has_source) return RouteFields{replace_all(router_name, kSmart, kLine), source_name};
    return RouteFields{std::string(router_name), std::nullopt};
  }
  if (router_name.starts_with(kLine)) {
    if (has_source) return RouteFields{std::string(router_name), source_name};
    return RouteFields{replace_all(router_name, kLine, kSmart), std::nullopt};
  }
  return fail(ErrorKind::Unsupported, std::string(kBadRouterName));
}

// Reads the number between the first underscore and the next: "smart_12_x" gives 12 and "smart_+7"
// gives 7. Missing, non-numeric and too large values all give 0, so callers cannot tell them from
// a real 0.
std::uint32_t parse_route_suffix(std::string_view text) {
  const std::size_t first = text.find('_');
  if (first == std::string_view::npos) return 0;
  std::string_view part = text.substr(first + 1);
  part = part.substr(0, part.find('_'));
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value can never overflow, however long the text is.
    if (value > 0xffffffffULL) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

void set_target(TrojanxParams& params, const Address& target) {
  if (target.is_domain()) {
    const auto& d = target.domain();
    params.address_type = TrojanxAddressType::DomainName;
    // The host goes in as plain bytes without a length prefix, since the params field carries its
    // own length.
    params.address.assign(d.host.begin(), d.host.end());
    params.port = d.port;
    return;
  }
  // The relays take type IPv4 for both families and tell them apart by length.
  const auto& ip = target.socket_addr().address();
  params.address_type = TrojanxAddressType::IPv4;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    params.address.assign(b.begin(), b.end());
  } else {
    auto b = ip.to_v6().to_bytes();
    params.address.assign(b.begin(), b.end());
  }
  params.port = target.socket_addr().port();
}

// The rewrite comes first, so a bad router name leaves params untouched.
Result<void> set_route(TrojanxParams& params, const TrojanxRequest& request) {
  auto route = rewrite_router_name(request.router_name, request.source_name);
  if (!route) return fail(route.error());
  params.router_name = std::move(route->route_name);
  params.source_name = route->source_name.value_or("");
  // Clearing first keeps at most one address in the list, even when params already held some.
  params.outbound_addr.clear();
  if (request.outbound_addr) {
    auto b = request.outbound_addr->to_bytes();
    params.outbound_addr.emplace_back(b.begin(), b.end());
  }
  return {};
}

Result<TrojanxParams> request_params(const TrojanxRequestKind& kind) {
  if (const auto* c = std::get_if<request_kind::Connect>(&kind)) {
    return stream_request_params(c->request, TrojanxCommand::Connect, c->target);
  }
  if (const auto* d = std::get_if<request_kind::Datagram>(&kind)) {
    const Address any(SocketAddr(boost::asio::ip::address_v4::any(), 0));
    return stream_request_params(d->request, TrojanxCommand::Datagram, any);
  }
  // The last alternative is taken without a test; a new request kind needs its own branch above,
  // or std::get will throw.
  const auto& mux = std::get<request_kind::Mux>(kind);
  TrojanxParams p;
  p.password = mux.client_version;
  p.command = TrojanxCommand::Mux;
  p.address_type = TrojanxAddressType::DomainName;
  p.address.assign(kMuxTarget.begin(), kMuxTarget.end());
  return p;
}

Result<Bytes> encode_request_header(const TrojanxRequestKind& kind) {
  auto params = request_params(kind);
  if (!params) return fail(params.error());
  // No payload length is passed, so the frame ends with the params.
  return encode_trojanx_frame(*params);
}

boost::asio::awaitable<Result<void>> send_request_header(const TrojanxRequestKind& kind,
                                                         ProxyStream& stream) {
  auto header = encode_request_header(kind);
  if (!header) co_return fail(header.error());
  // The header lives in this coroutine's frame, so its bytes stay valid until the write completes.
  co_return co_await write_all(stream, *header);
}

}  // namespace tarvonic::outbound::trojanx
