#include "outbound/trojanx/control_connection.hpp"

#include <algorithm>

#include "common/version.hpp"
#include "outbound/trojanx/tls_stream.hpp"
#include "outbound/trojanx/trojanx_frame.hpp"
#include "transport/socks5/stream_read.hpp"

namespace tarvonic::outbound::trojanx {

Result<ControlTlsConfig> make_control_tls_config(X509_STORE* roots) {
  auto verified = tls::make_client_config(roots, false, std::nullopt);
  if (!verified) return fail(verified.error());
  return ControlTlsConfig{std::move(*verified)};
}

TrojanxParams control_request_params(const std::string& password,
                                     const std::string& client_version) {
  TrojanxParams p;
  p.password = password;
  p.command = TrojanxCommand::Control;
  p.address_type = TrojanxAddressType::DomainName;
  p.address.assign(kControlTarget.begin(), kControlTarget.end());
  p.client_version = client_version;
  p.core_version = std::string(kCoreVersion);
  return p;
}

Result<SessionData> session_data_from_reply(const TrojanxParams& reply) {
  if (reply.address.size() < 4) {
    return fail(
        ErrorKind::InvalidData,
        fmt::format("control reply: udp server address of {} bytes, want 4", reply.address.size()));
  }
  if (reply.session_id.size() != 4) {
    return fail(ErrorKind::InvalidData, fmt::format("control reply: session id of {} bytes, want 4",
                                                    reply.session_id.size()));
  }
  SessionData data;
  boost::asio::ip::address_v4::bytes_type ip{};
  std::copy_n(reply.address.begin(), 4, ip.begin());
  data.udp_server_addr =
      SocketAddr(boost::asio::ip::address_v4(ip), static_cast<std::uint16_t>(reply.port & 0xffff));
  for (std::uint8_t b : reply.session_id) data.session_id = data.session_id << 8 | b;
  data.routes = reply.routes;
  data.private_key = reply.private_key;
  return data;
}

boost::asio::awaitable<Result<ControlSession>> connect_control(
    const ControlTlsConfig& tls_config, std::shared_ptr<const Context> context,
    const DialOptions& dial, const app::SessionServer& server, std::chrono::seconds lifetime,
    const SteadyClock& clock) {
  const auto connector =
      tls::TlsConnector::with_client_config(server.server_name, server.remote, tls_config.verified);
  auto tls = co_await connector.connect(std::move(context), dial);
  if (!tls) co_return fail(tls.error());
  ProxyStreamPtr stream = std::make_unique<TlsProxyStream>(std::move(*tls));

  auto request =
      encode_trojanx_frame(control_request_params(server.password, server.client_version));
  if (!request) co_return fail(request.error());
  if (auto w = co_await write_all(*stream, *request); !w) co_return fail(w.error());

  auto reply = co_await read_trojanx_frame(*stream);
  if (!reply) co_return fail(reply.error());
  auto data = session_data_from_reply(*reply);
  if (!data) co_return fail(data.error());

  const std::uint32_t session_id = data->session_id;
  co_return ControlSession{
      SessionConnection{std::move(stream), lifetime, clock(), std::nullopt, session_id},
      std::move(*data)};
}

Bytes keepalive_request(std::optional<std::chrono::nanoseconds>& last_rtt) {
  TrojanxParams p;
  if (last_rtt) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*last_rtt).count();
    p.rtt = static_cast<std::int32_t>(static_cast<std::uint32_t>(ms));
    last_rtt.reset();
  }
  const Bytes params = p.encode();
  Bytes out{static_cast<std::uint8_t>(params.size() >> 8),
            static_cast<std::uint8_t>(params.size())};
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

boost::asio::awaitable<Result<std::chrono::nanoseconds>> exchange_keepalive(
    SessionConnection& connection, const SteadyClock& clock) {
  const Bytes request = keepalive_request(connection.last_rtt);
  const auto sent = clock();
  if (auto w = co_await write_all(*connection.stream, request); !w) co_return fail(w.error());
  std::array<std::uint8_t, 2> len{};
  if (auto r = co_await transport::read_exact(*connection.stream, len); !r)
    co_return fail(r.error());
  Bytes answer(static_cast<std::size_t>(len[0] << 8 | len[1]));
  if (auto r = co_await transport::read_exact(*connection.stream, answer); !r)
    co_return fail(r.error());
  const auto now = clock();
  co_return now > sent ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent)
                       : std::chrono::nanoseconds::zero();
}

}  // namespace tarvonic::outbound::trojanx
