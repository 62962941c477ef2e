/*
 * Keeps deadlines in a map ordered by time and serves them with one timer: add stores an entry and
 * arms the timer, on_timer takes out what is due and arms it again for the rest. The mutex guards
 * the map, the timer and armed_at_.
 */
#include "context/coarse_deadlines.hpp"

#include <boost/asio/strand.hpp>
#include <vector>

namespace tarvonic {

namespace asio = boost::asio;

asio::execution_context::id CoarseDeadlines::id;

CoarseDeadlines::CoarseDeadlines(asio::io_context& context)
    : asio::execution_context::service(context), timer_(context.get_executor()) {}

CoarseDeadlines* CoarseDeadlines::of(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  // target matches the exact executor type only, so the plain executor and each kind of strand are
  // tried in turn; use_service creates the service on first use.
  if (const auto* io = ex.target<IoExecutor>()) {
    return &asio::use_service<CoarseDeadlines>(io->context());
  }
  if (const auto* s = ex.target<asio::strand<IoExecutor>>()) {
    return &asio::use_service<CoarseDeadlines>(s->get_inner_executor().context());
  }
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return of(s->get_inner_executor());
  }
  return nullptr;
}

CoarseDeadlines::Key CoarseDeadlines::add(Clock::time_point at, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  // The counter keeps keys distinct when two deadlines share a time point; the map would otherwise
  // drop the second.
  Key key{at, next_++};
  if (stopped_) return key;
  entries_.emplace(key, std::move(fire));
  // Those that fall due within a grain of each other fire together.
  arm_locked(at + kGrain);
  return key;
}

void CoarseDeadlines::cancel(const Key& key) {
  std::lock_guard lock(mutex_);
  // The timer stays armed; if it wakes for nothing, on_timer just arms it for the next entry.
  entries_.erase(key);
}

std::size_t CoarseDeadlines::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CoarseDeadlines::arm_locked(Clock::time_point at) {
  if (at >= armed_at_) return;
  armed_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](const boost::system::error_code& ec) { on_timer(ec); });
}

void CoarseDeadlines::on_timer(const boost::system::error_code& ec) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    // A wait replaced by an earlier one: that one looks at the deadlines.
    if (ec || stopped_) return;
    // No wait is outstanding now; without this reset arm_locked would take later deadlines as
    // already covered.
    armed_at_ = Clock::time_point::max();
    const auto now = Clock::now();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    if (!entries_.empty()) arm_locked(entries_.begin()->first.first + kGrain);
  }
  // Run after the lock is released, so slow callbacks do not block add or cancel on other threads.
  for (auto& fire : due) fire();
}

void CoarseDeadlines::shutdown() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  entries_.clear();
  timer_.cancel();
}

}  // namespace tarvonic
