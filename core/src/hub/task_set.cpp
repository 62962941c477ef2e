/*
 * Runs a group of named coroutines and hands their results to a watcher. Each gets its own strand
 * and cancellation signal when it is spawned, and its completion handler stores the result in a
 * map under the mutex before it rings a one-slot channel. Waiters look at the map or the count
 * first and sleep on the channel only when that gives no answer, so a ring is just a wake-up and
 * carries no result. Cancelling only asks tasks to end; waiting for them all afterwards tells
 * whether they did.
 */
#include "hub/task_set.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace tarvonic::hub {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The body lives in this frame for the task's whole run; a capturing lambda coroutine would not.
asio::awaitable<Result<void>> run_body(std::function<asio::awaitable<Result<void>>()> body) {
  co_return co_await body();
}
}  // namespace

std::shared_ptr<TaskSet> TaskSet::create(asio::any_io_executor executor) {
  return std::shared_ptr<TaskSet>(new TaskSet(std::move(executor)));
}

TaskSet::TaskSet(asio::any_io_executor executor) : executor_(executor), doorbell_(executor, 1) {}

std::size_t TaskSet::spawn(std::string name, std::function<asio::awaitable<Result<void>>()> body) {
  // A cancellation signal is not thread-safe, so the task and the emit in cancel_all must both run
  // on this strand.
  auto strand = asio::make_strand(executor_);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  std::size_t index;
  {
    // Taking the index and appending under one lock keeps indices unique, and the task is counted
    // before it can finish.
    std::lock_guard lock(mutex_);
    index = tasks_.size();
    tasks_.push_back(Task{std::move(name), strand, cancel});
  }
  // The handler holds the set weakly: a task that outlives the set drops its result instead of
  // keeping the set alive.
  std::weak_ptr<TaskSet> weak = weak_from_this();
  asio::co_spawn(strand, run_body(std::move(body)),
                 asio::bind_cancellation_slot(
                     cancel->slot(), [weak, index, cancel](std::exception_ptr ep, Result<void> r) {
                       auto self = weak.lock();
                       if (!self) return;
                       if (ep) {
                         std::string what = "task ended by an uncaught failure";
                         try {
                           std::rethrow_exception(ep);
                         } catch (const std::exception& e) {
                           what += std::string(": ") + e.what();
                         } catch (...) {
                         }
                         // With an exception, r arrives default-constructed, which reads as
                         // success, so it has to be overwritten.
                         r = fail(ErrorKind::Other, what);
                       }
                       {
                         std::lock_guard lock(self->mutex_);
                         self->ended_.emplace(index, std::move(r));
                         ++self->finished_;
                       }
                       // A full doorbell already rings for an end not yet taken.
                       self->doorbell_.try_send(boost::system::error_code{});
                     }));
  return index;
}

asio::awaitable<TaskSet::Ended> TaskSet::wait_any() {
  while (true) {
    // A ring may be stale. If tasks 0 and 1 end first, there is one ring and two entries: two
    // calls take the entries, and a third consumes the old ring, finds nothing and sleeps again.
    if (auto ended = take_ended()) co_return std::move(*ended);
    auto [ec] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Ended{0, fail(ErrorKind::Other, ec.message())};
  }
}

std::optional<TaskSet::Ended> TaskSet::take_ended() {
  std::lock_guard lock(mutex_);
  if (ended_.empty()) return std::nullopt;
  auto first = ended_.begin();
  Ended out{first->first, std::move(first->second)};
  ended_.erase(first);
  return out;
}

asio::awaitable<void> TaskSet::wait_ended() {
  {
    std::lock_guard lock(mutex_);
    if (!ended_.empty()) co_return;
  }
  co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> TaskSet::wait_all_ended(std::chrono::milliseconds limit) {
  asio::steady_timer deadline(executor_, limit);
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // Compares finished_, not ended_, because results already taken must count too. An empty set
      // is done at once.
      if (finished_ == tasks_.size()) co_return true;
    }
    auto woke = co_await (doorbell_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 is the timer, created once outside the loop so that rings don't extend the limit.
    if (woke.index() == 1) {
      std::lock_guard lock(mutex_);
      co_return finished_ == tasks_.size();
    }
  }
}

void TaskSet::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& t : tasks_) {
    asio::post(t.strand, [cancel = t.cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

std::vector<std::string> TaskSet::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : tasks_) out.push_back(t.name);
  return out;
}

}  // namespace tarvonic::hub
