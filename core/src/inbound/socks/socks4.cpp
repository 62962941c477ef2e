/*
 * Serves one SOCKS4 client: parses the request from the bytes already read and those that follow,
 * answers it, and for a permitted CONNECT hands the same reader to the dispatcher as the client
 * side of the tunnel. The deadline runs until the grant has been written; refusals leave it armed
 * for its owner to disarm.
 */
#include "inbound/socks/socks4.hpp"

#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "session/session.hpp"
#include "transport/socks4/codec.hpp"

namespace tarvonic::inbound::socks {

namespace s4 = transport::socks4;

awaitable<Result<void>> handle_socks4(inbound::listener::TcpStream& stream, const SocketAddr& peer,
                                      const SocksServer& server, HandshakeDeadline& deadline,
                                      std::vector<std::uint8_t> first) {
  listener::BufferedReader reader(stream, kSocks4ReadBuffer, std::move(first));
  auto req = co_await s4::read_socks4_request(reader);
  if (!req) {
    const auto& e = req.error();
    // An early end counts as success, so the caller logs no error for it.
    if (s4::is_early_eof(e)) {
      TV_TRACE(kSocks4Target, "socks4 handshake early eof. peer: {}", to_string(peer));
      co_return Result<void>{};
    }
    TV_ERROR(kSocks4Target, "socks4 handshake error: {}", e.text());
    co_return fail(e.into_io_error());
  }
  TV_TRACE(kSocks4Target, "socks4 {} peer: {}", req->trace(), to_string(peer));

  const s4::Socks4ResultCode rejected(s4::Socks4ResultCode::kRequestRejectedOrFailed);
  if (req->cd == s4::Socks4Command::Bind) {
    TV_WARN(kSocks4Target, "BIND is not supported");
    // A refusal that was delivered returns success; only a failed write becomes an error.
    co_return co_await s4::write_socks4_reply(reader, rejected);
  }
  TV_DEBUG(kSocks4Target, "CONNECT {}", req->dst.to_string());
  if (!has_tcp(server.mode)) {
    TV_WARN(kSocks4Target, "TCP CONNECT is disabled");
    co_return co_await s4::write_socks4_reply(reader, rejected);
  }
  // Granted before the outbound is tried: SOCKS4 has no way to report a later failure but
  // closing the connection.
  const s4::HandshakeResponse granted{s4::Socks4ResultCode(s4::Socks4ResultCode::kRequestGranted)};
  if (auto w = co_await s4::write_socks4_reply(reader, granted.cd); !w) co_return w;
  TV_TRACE(kSocks4Target, "sent header: {}", granted.trace());
  // Not before the reply is written, so a client that stops reading is still timed; left armed,
  // the deadline would cut the running tunnel.
  deadline.disarm();

  // The reader goes on to hand out what the client sent right behind its request first.
  Session session = Session::new_tcp(peer, req->dst, kSocks4Inbound);
  co_return co_await server.dispatcher->dispatch_tcp(session, reader);
}

}  // namespace tarvonic::inbound::socks
