#include "AppleExtension/vpn_connection.hpp"

#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

namespace zyvra::apple_extension {
namespace {

// The waiting side of stopVPNTunnelAsync. The completion holds the only Token; when a later
// stop request drops that completion unrun, the token's end reports the wait as superseded.
struct StopWait {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<VPNConnection::StopOutcome> outcome;

  void finish(VPNConnection::StopOutcome value) {
    {
      std::lock_guard lock(mutex);
      if (!outcome) outcome = value;
    }
    changed.notify_all();
  }
};

struct Token {
  std::shared_ptr<StopWait> wait;
  ~Token() {
    if (wait) wait->finish(VPNConnection::StopOutcome::superseded);
  }
};

}  // namespace

void VPNConnection::stopVPN(StopCompletion completion) {
  setStopCompletion(std::move(completion));
  stopVPNTunnel();
}

void VPNConnection::handleVPNStatusDidChange() {
  if (status() != VPNStatus::disconnected) return;
  StopCompletion completion;
  {
    std::lock_guard lock(mutex_);
    completion.swap(stopCompletion_);
  }
  if (completion) completion();
}

VPNConnection::StopCompletion VPNConnection::stopCompletion() const {
  std::lock_guard lock(mutex_);
  return stopCompletion_;
}

void VPNConnection::setStopCompletion(StopCompletion completion) {
  StopCompletion replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(stopCompletion_, std::move(completion));
  }
  // `replaced` ends here, outside the lock: its captures may signal a waiter.
}

VPNConnection::StopOutcome VPNConnection::stopVPNTunnelAsync(std::chrono::milliseconds limit) {
  if (status() == VPNStatus::disconnected) return StopOutcome::disconnected;
  auto wait = std::make_shared<StopWait>();
  {
    auto token = std::make_shared<Token>();
    token->wait = wait;
    stopVPN([token] { token->wait->finish(StopOutcome::disconnected); });
  }
  std::unique_lock lock(wait->mutex);
  if (!wait->changed.wait_for(lock, limit, [&] { return wait->outcome.has_value(); })) {
    return StopOutcome::timedOut;
  }
  return *wait->outcome;
}

}  // namespace zyvra::apple_extension
