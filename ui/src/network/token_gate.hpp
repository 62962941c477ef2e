#pragma once

// The back end replaces the signed-in user's token on a member refresh and refuses the old one
// from then on. So a renewal waits until the calls carrying the token have been answered, holds
// the gate alone until the new token is applied, and the calls that come meanwhile wait for it
// and leave with the new token.

#include <QCoroTask>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <utility>

#include "router/wake_list.hpp"

namespace appcore::network {

class TokenGate : public QObject {
  Q_OBJECT

 public:
  // A wait that has not ended by then goes ahead regardless: the holder's calls are bounded by
  // their own time-outs, so this only guards against a fault.
  static constexpr std::chrono::seconds kWaitLimit{60};

  // A place in the gate, given up when destroyed.
  class Pass {
   public:
    Pass() = default;
    Pass(TokenGate* gate, bool renewal) : gate_(gate), renewal_(renewal) {}
    Pass(Pass&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), renewal_(other.renewal_) {}
    Pass& operator=(Pass&& other) noexcept;
    ~Pass() { release(); }
    void release();

   private:
    TokenGate* gate_ = nullptr;
    bool renewal_ = false;
  };

  static TokenGate& instance();
  TokenGate();

  // A renewal holds the gate or waits for it.
  bool renewing() const { return renewals_ > 0 || waitingRenewals_ > 0; }
  // For a call carrying the token, held while it is in flight: waits while a renewal holds or
  // waits for the gate.
  QCoro::Task<Pass> enter();
  // For a renewal: waits until no call carrying the token is in flight and no other renewal
  // holds the gate, then holds it alone.
  QCoro::Task<Pass> take();

 private:
  // Waits while `blocked` holds, until the deadline.
  template <class Blocked>
  QCoro::Task<void> waitWhile(Blocked blocked);

  // Woken when a place is given up; each waiter looks at the gate again.
  router::WakeList waiters_;
  // While any waits, a second's tick lets each see its deadline.
  QTimer tick_;

  int renewals_ = 0;
  int waitingRenewals_ = 0;
  int carriers_ = 0;
};

}  // namespace appcore::network
