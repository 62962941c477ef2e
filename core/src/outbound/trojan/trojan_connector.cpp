#include "outbound/trojan/trojan_connector.hpp"

#include <openssl/evp.h>

#include "outbound/trojan/trojan_datagram.hpp"
#include "outbound/trojan/trojan_request.hpp"
#include "outbound/trojanx/tls_stream.hpp"

namespace tarvonic::outbound::trojan {

Result<std::string> password_hash(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr) != 1) {
    return fail(ErrorKind::Other, "sha224 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

awaitable<Result<ProxyStreamPtr>> TrojanConnector::connect_stream(
    const std::shared_ptr<Context>& context, const Session& session, const DialOptions& dial) {
  auto tls = co_await tls_.connect(context, dial);
  if (!tls) co_return fail(tls.error());
  auto stream = std::make_unique<trojanx::TlsProxyStream>(std::move(*tls));
  // A domain stays a domain: the relay resolves it.
  if (auto r = co_await write_trojan_request(password_hash_, TrojanCommand::Connect,
                                             session.destination, *stream);
      !r) {
    co_return fail(r.error());
  }
  co_return std::move(stream);
}

awaitable<Result<OutboundDatagramPtr>> TrojanConnector::connect_datagram(
    const std::shared_ptr<Context>& context, const Session&, const DialOptions& dial) {
  auto tls = co_await tls_.connect(context, dial);
  if (!tls) co_return fail(tls.error());
  auto stream = std::make_shared<trojanx::TlsProxyStream>(std::move(*tls));
  const Address any(SocketAddr(boost::asio::ip::address_v4::any(), 0));
  if (auto r =
          co_await write_trojan_request(password_hash_, TrojanCommand::UdpAssociate, any, *stream);
      !r) {
    co_return fail(r.error());
  }
  co_return std::make_unique<TrojanDatagram>(std::move(stream));
}

}  // namespace tarvonic::outbound::trojan
