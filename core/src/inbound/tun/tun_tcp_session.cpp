/*
 * Carries one TCP flow through the dispatcher as a session, logs a failed dispatch, and destroys
 * the stream at the end on success and failure alike.
 */
#include "inbound/tun/tun_tcp_session.hpp"

#include "dispatcher/dispatcher.hpp"
#include "dravik-tracing/log.hpp"
#include "session/session.hpp"

namespace tarvonic::inbound::tun {

namespace asio = boost::asio;

namespace {
constexpr const char* kSessionTarget = "tarvonic::proxy::tun::tcp";
}

asio::awaitable<void> TunTcpSession::run(SocketAddr client, SocketAddr target,
                                         std::shared_ptr<dispatcher::Dispatcher> dispatcher,
                                         std::unique_ptr<tcp::TunTcpStream> stream) {
  Session session =
      Session::new_tcp(client, Address(unmap_v4(target)), std::string(kTunInboundName));
  // The dispatcher gets `*stream` while the owning pointer stays in this frame, so the reset below
  // must not come before this wait ends.
  auto done = co_await dispatcher->dispatch_tcp(session, *stream);
  if (!done) {
    TV_ERROR(kSessionTarget, "[TUN] TCP tunnel failure, {} <-> {}, error: {}", to_string(client),
             to_string(target), done.error().chain_text());
  }
  // Releasing the stream asks the stack to close each half that is still open.
  stream.reset();
}

}  // namespace tarvonic::inbound::tun
