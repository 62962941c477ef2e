#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "AppleExtension/tunnel_provider.hpp"

namespace zyvra::apple_extension {

// A VPN connection as the stop helpers need it. A backend reports its status and stops its
// tunnel, and calls handleVPNStatusDidChange() on each status change, on the changing thread.
class VPNConnection {
 public:
  using StopCompletion = std::function<void()>;

  virtual ~VPNConnection() = default;
  virtual VPNStatus status() const = 0;
  virtual void stopVPNTunnel() = 0;

  // Stores `completion` (replacing an earlier one, which then never runs) and asks the tunnel
  // to stop; the completion runs once, on the first status change that reports disconnected.
  void stopVPN(StopCompletion completion);
  void handleVPNStatusDidChange();

  StopCompletion stopCompletion() const;
  void setStopCompletion(StopCompletion completion);

  enum class StopOutcome { disconnected, superseded, timedOut };
  // Stops and waits at most `limit` for the disconnect; a connection that is disconnected
  // already returns at once, and a later stop request ends the wait as superseded.
  StopOutcome stopVPNTunnelAsync(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  StopCompletion stopCompletion_;
};

}  // namespace zyvra::apple_extension
