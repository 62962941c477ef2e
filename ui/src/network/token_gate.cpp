#include "network/token_gate.hpp"

#include <QCoroSignal>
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
  QMetaObject::invokeMethod(gate, &TokenGate::changed, Qt::QueuedConnection);
}

TokenGate& TokenGate::instance() {
  static TokenGate* const gate = new TokenGate();  // lives for the whole process
  return *gate;
}

template <class Blocked>
QCoro::Task<void> TokenGate::waitWhile(Blocked blocked) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (blocked()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return;
    auto waiting = qCoro(this, &TokenGate::changed, left);
    co_await std::move(waiting);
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
