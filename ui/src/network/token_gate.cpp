#include "network/token_gate.hpp"

#include <QMetaObject>

namespace appcore::network {

TokenGate::Pass& TokenGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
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
  // Queued: the waiters resume from the loop, not inside the holder's own clean-up.
  QMetaObject::invokeMethod(
      gate, [gate] { gate->wakeWaiters(); }, Qt::QueuedConnection);
}

TokenGate::TokenGate() {
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, [this] { wakeWaiters(); });
}

void TokenGate::suspend(std::coroutine_handle<> waiter) {
  waiters_.push_back(waiter);
  if (!tick_.isActive()) tick_.start();
}

void TokenGate::wakeWaiters() {
  const std::vector<std::coroutine_handle<>> woken = std::exchange(waiters_, {});
  for (const std::coroutine_handle<> waiter : woken) waiter.resume();
  if (waiters_.empty()) tick_.stop();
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
    co_await Changed{this};
  }
}

QCoro::Task<TokenGate::Pass> TokenGate::enter() {
  auto waiting = waitWhile([this] { return renewing(); });
  co_await std::move(waiting);
  ++carriers_;
  co_return Pass(this, false);
}

QCoro::Task<TokenGate::Pass> TokenGate::take() {
  ++waitingRenewals_;
  auto waiting = waitWhile([this] { return renewals_ > 0 || carriers_ > 0; });
  co_await std::move(waiting);
  --waitingRenewals_;
  ++renewals_;
  co_return Pass(this, true);
}

}  // namespace appcore::network
