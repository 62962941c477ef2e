/*
 * Opens client TLS connections whose peer must prove its name with a certificate from a trusted
 * root. connect_tls connects the TCP socket first, then loads the trust settings, sets the
 * expected name and shakes hands; a failed step ends the attempt with a TransportError. The
 * TlsStream it returns owns both the context and the stream.
 */
#include "dravik/dns/transport/tls_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "dravik/dns/transport/time_limit.hpp"
#include "dravik/net/tcp.hpp"

namespace tarvonic::dns::transport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

// The handle is null while there is no stream yet. Once there is one, OpenSSL's verification
// result is appended, because the error code alone does not tell an expired certificate from a
// wrong name.
TransportError tls_failure(const boost::system::error_code& ec, SSL* handle) {
  std::string message = ec.message();
  if (handle != nullptr) {
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
      message += ": ";
      message += X509_verify_cert_error_string(verify);
    }
  }
  return TransportError::tls(static_cast<std::int32_t>(ec.value()), std::move(message));
}

// An IP literal, with or without the brackets of a URL host.
std::optional<asio::ip::address> ip_literal(std::string_view name) {
  // "[::1]" becomes "::1"; "[]" is too short to be stripped, and make_address rejects it.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(name, ec);
  if (ec) return std::nullopt;
  return addr;
}

// Verification of the peer's name by the library itself; SNI only for DNS names, which is all
// that the extension may carry.
bool expect_peer_name(SSL* handle, const std::string& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  if (auto ip = ip_literal(name)) {
    return X509_VERIFY_PARAM_set1_ip_asc(param, ip->to_string().c_str()) == 1;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(handle, name.c_str()) == 1 &&
         SSL_set_tlsext_host_name(handle, name.c_str()) == 1;
}

}  // namespace

void TlsStream::close() {
  boost::system::error_code ignored;
  // Closing the TCP socket directly sends no TLS close_notify, so there is nothing to await and
  // close() can be a plain function.
  stream_->lowest_layer().close(ignored);
}

std::string handshake_name(const std::optional<std::string>& server_name, const SocketAddr& addr) {
  return server_name ? *server_name : ip_text(addr.address());
}

asio::awaitable<TransportResult<TlsStream>> connect_tls(std::optional<std::string> server_name,
                                                        SocketAddr addr,
                                                        std::optional<std::string> interface,
                                                        TlsTrust trust) {
  const std::string name = handshake_name(server_name, addr);
  auto socket = co_await net::connect_tcp(addr, socket_options(interface));
  if (!socket) co_return fail(TransportError::network(socket.error()));

  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Without this mode an OpenSSL client completes the handshake even when the certificate fails
  // verification.
  context->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) {
    if (trust.ca_file) {
      context->load_verify_file(trust.ca_file->string(), ec);
    } else {
      // The directory is searched when a certificate is checked, so a missing root shows up as a
      // handshake failure and not here.
      context->add_verify_path(std::string(kSystemTrustDir), ec);
    }
  }
  if (ec) co_return fail(tls_failure(ec, nullptr));

  auto stream = std::make_unique<TlsStream::Stream>(std::move(*socket), *context);
  // Must precede the handshake, which sends the SNI and checks the name set here.
  if (!expect_peer_name(stream->native_handle(), name)) {
    co_return fail(TransportError::tls(0, "invalid TLS server name: " + name));
  }
  auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, use_checked);
  if (hec) co_return fail(tls_failure(hec, stream->native_handle()));
  co_return TlsStream(std::move(context), std::move(stream));
}

}  // namespace tarvonic::dns::transport
