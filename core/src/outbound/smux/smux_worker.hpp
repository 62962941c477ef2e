#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "outbound/smux/smux_pool.hpp"

namespace tarvonic::outbound::smux {

inline constexpr const char* kSmuxLogTarget = "tarvonic::proxy::smux";

// Runs the session's multiplexer until its connection ends and logs how it ended. The handle
// aborts it; nothing waits for it.
mux::AbortHandle start_worker(const std::shared_ptr<mux::Mux>& mux, const SessionId& id);

// Stops an inactivity checker from any thread; the checker ends at its next wake-up, which the
// abort brings at once.
class CheckerAbort {
 public:
  void abort();
  bool fired() const;
  // The wake-up of the running checker; raised at once when the abort came first.
  std::shared_ptr<mux::Signal> attach(const boost::asio::any_io_executor& executor);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::shared_ptr<mux::Signal> wake_;
};

// Closes the pooled sessions that carry no stream and are dead or unused for over a minute.
class InactivityChecker {
 public:
  InactivityChecker(std::shared_ptr<SmuxPool> pool, std::shared_ptr<CheckerAbort> abort,
                    SmuxTimings timings)
      : pool_(std::move(pool)), abort_(std::move(abort)), timings_(std::move(timings)) {}

  // One pass over the pool, under its lock.
  void pass();

  // A pass at once, then one after every pause, until aborted.
  static boost::asio::awaitable<void> run(std::shared_ptr<InactivityChecker> self);

 private:
  std::shared_ptr<SmuxPool> pool_;
  std::shared_ptr<CheckerAbort> abort_;
  SmuxTimings timings_;
};

}  // namespace tarvonic::outbound::smux
