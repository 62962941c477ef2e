/*
 * Serves one SOCKS5 client through its handshake and then its command. A buffered reader is seeded
 * with the bytes already read, and every step goes through it: the method choice, the password
 * exchange if that was chosen, then the request. CONNECT passes on to the dispatcher, UDP
 * ASSOCIATE only keeps the control connection open here, and BIND is refused. The deadline covers
 * everything up to the success reply and is disarmed just after it. Handshake errors go back to
 * the caller, while a refused command whose reply was delivered counts as success.
 */
#include "inbound/socks/socks5.hpp"

#include <array>

#include "common/utf8.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "session/session.hpp"
#include "transport/socks5/codec.hpp"

namespace tarvonic::inbound::socks {

namespace s5 = transport::socks5;

namespace {

constexpr std::size_t kAssociateDrainBuffer = 2048;
// Room for a greeting or a request in one read (a user and password take two); the tunnel
// keeps it, so it stays small.
constexpr std::size_t kHandshakeReadBuffer = 512;
constexpr const char* kAuthFailed = "Username/Password Authentication failed, user: ";
constexpr const char* kAuthReadFailed = "Username/Password Authentication Initial request failed: ";
constexpr const char* kBadUname =
    "Username/Password Authentication Initial request uname contains invaid characters";
constexpr const char* kBadPasswd =
    "Username/Password Authentication Initial request passwd contains invaid characters";

using R = s5::Socks5Reply::Kind;

Address address_of(const app::ServerAddr& addr) {
  if (const auto* sa = std::get_if<SocketAddr>(&addr)) return Address(*sa);
  const auto& d = std::get<app::DomainAddr>(addr);
  return Address(d.host, d.port);
}

awaitable<Result<void>> reply(outbound::ProxyStream& stream, s5::Socks5Reply code,
                              const Address& address) {
  co_return co_await s5::write_tcp_response_header(stream, code, address);
}

// Where the greeting and method choice lead.
enum class Next { UserPass, Request, QuietEnd };

// The client's order decides, not a preference of the server: the first acceptable method is
// answered. With users configured, an offer of 0 then 2 skips 0 and answers 2, leading to
// UserPass; an offer of 0 alone ends in the no-acceptable-method reply and an error.
awaitable<Result<Next>> negotiate_method(outbound::ProxyStream& stream, const SocketAddr& peer,
                                         bool auth_required) {
  auto greeting = co_await s5::read_handshake_request(stream);
  if (!greeting) {
    if (s5::is_early_eof(greeting.error())) {
      TV_TRACE(kSocks5Target, "socks5 handshake early eof. peer: {}", to_string(peer));
      // QuietEnd makes the caller return success, so such a client leaves only a trace line.
      co_return Next::QuietEnd;
    }
    TV_ERROR(kSocks5Target, "socks5 handshake error: {}", greeting.error().text());
    co_return fail(s5::to_io_error(greeting.error()));
  }
  TV_TRACE(kSocks5Target, "socks5 {}", greeting->trace());
  for (std::uint8_t method : greeting->methods) {
    if (method == s5::kMethodNone && auth_required) {
      TV_TRACE(kSocks5Target, "none authentication method is not allowed");
      continue;
    }
    if (method == s5::kMethodNone || method == s5::kMethodUserPass) {
      TV_TRACE(kSocks5Target, "reply handshake {}", s5::HandshakeResponse{method}.trace());
      // The choice must be written before the next step reads, since the client waits for it
      // before it sends its password or request.
      if (auto w = co_await s5::write_handshake_response(stream, method); !w) {
        co_return std::unexpected(w.error());
      }
      co_return method == s5::kMethodNone ? Next::Request : Next::UserPass;
    }
    TV_TRACE(kSocks5Target, "unsupported authentication method {}", method);
  }
  if (auto w = co_await s5::write_handshake_response(stream, s5::kMethodNoAcceptable); !w) {
    co_return std::unexpected(w.error());
  }
  TV_TRACE(kSocks5Target, "reply handshake {}",
           s5::HandshakeResponse{s5::kMethodNoAcceptable}.trace());
  co_return fail(ErrorKind::Other, kNoAuthSupported);
}

// Each outcome is answered before the function returns, and everything but a match whose reply was
// delivered returns an error, on which the caller stops before reading a request.
awaitable<Result<void>> authenticate(outbound::ProxyStream& stream, const SocksServer& server) {
  auto req = co_await s5::read_userpass_request(stream);
  if (!req) {
    // The client has to learn of the failure, but it may be gone already.
    (void)co_await s5::write_userpass_response(stream, s5::reply_code(req.error()).as_u8());
    co_return fail(ErrorKind::Other, kAuthReadFailed + req.error().text());
  }
  std::string user(req->uname.begin(), req->uname.end());
  std::string password(req->passwd.begin(), req->passwd.end());
  // Checked before the name is looked up or logged; the error for a bad name leaves the name
  // itself out.
  if (!common::is_utf8(user)) {
    (void)co_await s5::write_userpass_response(stream, s5::kUserPassFailure);
    co_return fail(ErrorKind::Other, kBadUname);
  }
  if (!common::is_utf8(password)) {
    (void)co_await s5::write_userpass_response(stream, s5::kUserPassFailure);
    co_return fail(ErrorKind::Other, kBadPasswd);
  }
  if (Socks5TcpHandler::check_user(server, user, password)) {
    TV_TRACE(kSocks5Target, "socks5 authenticated with Username/Password method, user: {}", user);
    co_return co_await s5::write_userpass_response(stream, s5::kUserPassSuccess);
  }
  // The refusal goes out first because the returned error ends the connection; if it can't be
  // written, the write error is returned instead.
  if (auto w = co_await s5::write_userpass_response(stream, s5::kUserPassFailure); !w) co_return w;
  TV_ERROR(kSocks5Target, "socks5 rejected Username/Password user: {}", user);
  co_return fail(ErrorKind::Other, kAuthFailed + user);
}

// Holds the control connection of a UDP ASSOCIATE open, discarding what arrives, until the
// client closes it.
awaitable<Result<void>> hold_associate(outbound::ProxyStream& stream) {
  std::array<std::uint8_t, kAssociateDrainBuffer> buf{};
  for (;;) {
    auto n = co_await stream.read(buf);
    if (!n) co_return std::unexpected(n.error());
    // Zero bytes means the client closed its side, the normal end of an association.
    if (*n == 0) co_return Result<void>{};
  }
}

}  // namespace

bool Socks5TcpHandler::check_user(const SocksServer& server, const std::string& user,
                                  const std::string& password) {
  // An unknown user and a wrong password both give false, and so the same reply; with no users
  // configured every pair fails.
  auto it = server.users.find(user);
  return it != server.users.end() && it->second == password;
}

awaitable<Result<void>> Socks5TcpHandler::handle(
    inbound::listener::TcpStream& socket, const SocketAddr& peer, const SocksServer& server,
    const std::optional<app::ServerAddr>& udp_bind_addr, HandshakeDeadline& deadline,
    std::vector<std::uint8_t> first) {
  // Each message comes in one read, not one per field; whatever the client sent behind its
  // request is handed out by the reader first.
  listener::BufferedReader stream(socket, kHandshakeReadBuffer, std::move(first));
  // Authentication is required exactly when at least one user is configured.
  auto next = co_await negotiate_method(stream, peer, !server.users.empty());
  if (!next) co_return std::unexpected(next.error());
  if (*next == Next::QuietEnd) co_return Result<void>{};
  if (*next == Next::UserPass) {
    if (auto auth = co_await authenticate(stream, server); !auth) co_return auth;
  }

  auto header = co_await s5::read_tcp_request_header(stream);
  if (!header) {
    const auto& e = header.error();
    TV_ERROR(kSocks5Target, "failed to get TcpRequestHeader: {}, peer: {}", e.text(),
             to_string(peer));
    // The reply format needs an address even on failure, so the peer's own fills it, as no
    // requested one was parsed. If this write fails, its error replaces the parse error.
    if (auto w = co_await reply(stream, s5::reply_code(e), Address(peer)); !w) co_return w;
    co_return fail(s5::to_io_error(e));
  }
  TV_TRACE(kSocks5Target, "socks5 {} peer: {}", header->trace(), to_string(peer));
  const s5::Socks5Reply not_supported(R::CommandNotSupported);

  switch (header->command) {
    case s5::Socks5Command::TcpConnect: {
      TV_DEBUG(kSocks5Target, "CONNECT {}", header->address.to_string());
      if (!has_tcp(server.mode)) {
        TV_WARN(kSocks5Target, "TCP CONNECT is disabled");
        co_return co_await reply(stream, not_supported, header->address);
      }
      boost::system::error_code ec;
      // The reply carries this socket's own local address, since the dispatcher runs only after
      // it; a later outbound failure can no longer be given a SOCKS5 reply code.
      auto local = socket.inner().local_endpoint(ec);
      if (ec) co_return fail(Error::from_code(ec));
      const s5::TcpResponseHeader ok{s5::Socks5Reply(R::Succeeded),
                                     Address(SocketAddr(local.address(), local.port()))};
      if (auto w = co_await reply(stream, ok.reply, ok.address); !w) co_return w;
      TV_TRACE(kSocks5Target, "sent header: {}", ok.trace());
      deadline.disarm();
      Session session = Session::new_tcp(peer, header->address, kSocks5Inbound);
      co_return co_await server.dispatcher->dispatch_tcp(session, stream.rest());
    }
    case s5::Socks5Command::UdpAssociate: {
      TV_DEBUG(kSocks5Target, "UDP ASSOCIATE from {}", header->address.to_string());
      if (!udp_bind_addr) {
        TV_WARN(kSocks5Target, "socks5 udp is disabled");
        co_return co_await reply(stream, not_supported, header->address);
      }
      // Let in before the reply: a client sends its first datagram as soon as it has read it.
      AssociateLease lease(*server.associates, peer.address());
      if (auto w =
              co_await reply(stream, s5::Socks5Reply(R::Succeeded), address_of(*udp_bind_addr));
          !w) {
        co_return w;
      }
      // The association may now idle as long as the client likes; left armed, the deadline would
      // shut the control connection down and end it.
      deadline.disarm();
      // The lease lives in this scope, so it is held until the control connection ends.
      co_return co_await hold_associate(stream);
    }
    case s5::Socks5Command::TcpBind:
      TV_WARN(kSocks5Target, "BIND is not supported");
      co_return co_await reply(stream, not_supported, header->address);
  }
  co_return Result<void>{};
}

}  // namespace tarvonic::inbound::socks
