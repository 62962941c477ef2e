/*
 * Counts the calls that carry the token and the renewals, and hands out a Pass that gives its
 * count back on release. enter() and take() both wait through waitWhile(), which sleeps on the
 * shared wake list until its condition clears or the limit passes.
 */
#include "network/token_gate.hpp"

namespace appcore::network {

TokenGate::Pass& TokenGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    // The place held so far is given back first, or its count would never drop.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    renewal_ = other.renewal_;
  }
  return *this;
}

void TokenGate::Pass::release() {
  TokenGate* gate = std::exchange(gate_, nullptr);
  if (!gate) return;
  --(renewal_ ? gate->renewals_ : gate->carriers_);
  // From the loop: the waiters resume outside the holder's own clean-up.
  gate->waiters_.wakeLater(gate);
}

TokenGate::TokenGate() {
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, [this] {
    waiters_.wakeNow();
    if (waiters_.empty()) tick_.stop();
  });
}

TokenGate& TokenGate::instance() {
  static TokenGate* const gate = new TokenGate();  // lives for the whole process
  return *gate;
}

template <class Blocked>
QCoro::Task<void> TokenGate::waitWhile(Blocked blocked) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (blocked()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    if (!tick_.isActive()) tick_.start();
    co_await waiters_.next();
  }
}

QCoro::Task<TokenGate::Pass> TokenGate::enter() {
  auto waiting = waitWhile([this] { return renewing(); });
  co_await std::move(waiting);
  ++carriers_;
  co_return Pass(this, false);
}

QCoro::Task<TokenGate::Pass> TokenGate::take() {
  // Counted before the wait, so renewing() is already true and later enter() calls queue behind
  // this renewal.
  ++waitingRenewals_;
  auto waiting = waitWhile([this] { return renewals_ > 0 || carriers_ > 0; });
  co_await std::move(waiting);
  --waitingRenewals_;
  ++renewals_;
  co_return Pass(this, true);
}

}  // namespace appcore::network
