#include "inbound/socks/handshake_deadline.hpp"

#include <sys/socket.h>

namespace tarvonic::inbound::socks {

HandshakeDeadline::HandshakeDeadline(boost::asio::ip::tcp::socket& socket,
                                     std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(socket, limit)) {
  state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(state->mutex);
    // Once disarmed the descriptor may be closed and reused: never touch it then.
    if (!state->armed) return;
    state->expired = true;
    ::shutdown(state->fd, SHUT_RDWR);
  });
}

void HandshakeDeadline::disarm() {
  std::lock_guard lock(state_->mutex);
  if (!state_->armed) return;
  state_->armed = false;
  state_->timer.cancel();
}

bool HandshakeDeadline::expired() const {
  std::lock_guard lock(state_->mutex);
  return state_->expired;
}

}  // namespace tarvonic::inbound::socks
