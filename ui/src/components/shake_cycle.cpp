/*
 * Flips a swinging flag on a repeating two-second timer; the destructor stops that timer, whose
 * callback captures this and must not outlive the object.
 */
#include "components/shake_cycle.hpp"

namespace appcore::components {

ShakeCycle::~ShakeCycle() { stop(); }

void ShakeCycle::start() {
  if (started_) return;
  started_ = true;
  swinging_ = true;
  emit swingingChanged();
  timer_ = Timing::current().start(
      kPhase, [this] { flip(); }, true);
}

void ShakeCycle::stop() {
  if (timer_ != 0) Timing::current().cancel(timer_);
  timer_ = 0;
}

void ShakeCycle::flip() {
  swinging_ = !swinging_;
  emit swingingChanged();
}

}  // namespace appcore::components
