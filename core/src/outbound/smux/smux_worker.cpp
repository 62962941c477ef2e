/*
 * Runs the background side of the pool: it starts a session's multiplexer with a logging end
 * handler, and loops over the pool closing entries nobody uses. The loop alternates a pass with a
 * pause that an abort cuts short. The abort flag and the wake-up sit behind one mutex, so an abort
 * works whether it comes before or after the loop starts.
 */
#include "outbound/smux/smux_worker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "dravik-tracing/log.hpp"

namespace tarvonic::outbound::smux {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

mux::AbortHandle start_worker(const std::shared_ptr<mux::Mux>& mux, const SessionId& id) {
  mux->start([id](Result<void> ended) {
    if (ended) {
      TV_DEBUG(kSmuxLogTarget, "smux session {} worker exit success", to_string(id));
    } else {
      TV_DEBUG(kSmuxLogTarget, "smux session {} worker exit with error: {}", to_string(id),
               ended.error().chain_text());
    }
  });
  return mux->abort_handle();
}

void CheckerAbort::abort() {
  // The pointer is copied under the lock and raised after it; it is null when no checker has
  // attached yet, and then fired_ alone carries the abort.
  std::shared_ptr<mux::Signal> wake;
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
    wake = wake_;
  }
  if (wake) wake->raise();
}

bool CheckerAbort::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

std::shared_ptr<mux::Signal> CheckerAbort::attach(const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  wake_ = std::make_shared<mux::Signal>(executor);
  // An abort that came earlier found no signal to raise, so it is raised here and the first wait
  // returns at once.
  if (fired_) wake_->raise();
  return wake_;
}

void InactivityChecker::pass() {
  std::vector<mux::AbortHandle> closing;
  {
    std::lock_guard lock(pool_->mutex);
    const auto now = timings_.clock();
    for (auto it = pool_->sessions.begin(); it != pool_->sessions.end();) {
      SmuxSession& s = it->second;
      const std::size_t streams = s.mux->num_streams();
      TV_DEBUG(kSmuxLogTarget, "smux session {} current stream is {}", to_string(s.id), streams);
      const bool unused = elapsed(s.last_used, now) > timings_.inactivity_limit;
      // An open stream protects a session even when it is dead or old. The limit is strict: at 60
      // s, an entry unused for exactly 60 s stays and one at 61 s goes.
      if (streams == 0 && (s.dead || unused)) {
        s.worker.abort();
        TV_INFO(kSmuxLogTarget, "smux session {} is closed due to inactivity or dead",
                to_string(s.id));
        it = pool_->sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// The coroutine owns the checker through self, so the connector may be destroyed while it runs.
asio::awaitable<void> InactivityChecker::run(std::shared_ptr<InactivityChecker> self) {
  auto executor = co_await asio::this_coro::executor;
  auto wake = self->abort_->attach(executor);
  asio::steady_timer pause(executor);
  while (!self->abort_->fired()) {
    self->pass();
    pause.expires_after(self->timings_.checker_period);
    // Whichever wait ends first cancels the other. The timer reports its cancellation as a value,
    // not an exception, and the loop condition then decides whether to go on.
    co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) || wake->wait());
  }
}

}  // namespace tarvonic::outbound::smux
