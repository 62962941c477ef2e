/*
 * Bounds a handshake by shutting the socket down from a callback that shares a mutex-guarded State
 * with the owner; disarm takes the same lock, so once it returns the callback can no longer touch
 * the descriptor.
 */
#include "inbound/socks/handshake_deadline.hpp"

#include <sys/socket.h>

namespace tarvonic::inbound::socks {

void HandshakeDeadline::State::expire() {
  std::lock_guard lock(mutex);
  // Once disarmed the descriptor may be closed and reused: never touch it then.
  if (!armed) return;
  expired = true;
  ::shutdown(fd, SHUT_RDWR);
}

HandshakeDeadline::HandshakeDeadline(boost::asio::ip::tcp::socket& socket,
                                     std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(socket.native_handle())),
      deadlines_(CoarseDeadlines::of(socket.get_executor())) {
  // Holds the State rather than this object, so a callback that runs after destruction still finds
  // valid memory and sees it disarmed.
  auto fire = [state = state_] { state->expire(); };
  if (deadlines_ != nullptr) {
    key_ = deadlines_->add(std::chrono::steady_clock::now() + limit, std::move(fire));
    return;
  }
  timer_.emplace(socket.get_executor(), limit);
  timer_->async_wait([fire](const boost::system::error_code& ec) {
    if (!ec) fire();
  });
}

void HandshakeDeadline::disarm() {
  std::lock_guard lock(state_->mutex);
  if (!state_->armed) return;
  state_->armed = false;
  if (deadlines_ != nullptr) deadlines_->cancel(key_);
  if (timer_) timer_->cancel();
}

bool HandshakeDeadline::expired() const {
  std::lock_guard lock(state_->mutex);
  return state_->expired;
}

}  // namespace tarvonic::inbound::socks
