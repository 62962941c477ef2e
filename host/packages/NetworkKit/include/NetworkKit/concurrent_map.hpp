#pragma once

// A parallel map over a vector on the kit's pool, at most one iteration per CPU at once.

#include <Dispatch/global_queue.hpp>
#include <Dispatch/queue.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace zyvra::network_kit {

namespace detail {

// Runs `iteration(i)` for every i below `count`: the calling thread takes part, so the loop ends
// even when every pool thread is busy (or is the caller).
template <class Iteration>
void parallelFor(std::size_t count, Iteration iteration) {
  if (count == 0) return;
  struct Loop {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable done;
    std::size_t finished = 0;
  };
  auto loop = std::make_shared<Loop>();
  auto work = [loop, count, &iteration] {
    std::size_t ran = 0;
    for (std::size_t i; (i = loop->next.fetch_add(1)) < count; ++ran) iteration(i);
    std::lock_guard lock(loop->mutex);
    loop->finished += ran;
    if (loop->finished == count) loop->done.notify_all();
  };
  std::size_t helpers = std::min(count, dispatch::globalPoolSize()) - 1;
  for (std::size_t h = 0; h < helpers; ++h) dispatch::globalQueue()->async(work);
  work();
  // A helper that starts late finds no index left; `iteration` stays alive until every
  // index has run, and the helpers touch it only for an index they took.
  std::unique_lock lock(loop->mutex);
  loop->done.wait(lock, [&] { return loop->finished == count; });
}

}  // namespace detail

// The transformed values in the input's order. `transform` runs on several threads at once.
// With a queue, the loop runs as one item on it while the caller waits; on that very queue it
// runs in place instead of waiting on itself. The first exception of `transform` is thrown
// once every iteration has ended.
template <class T, class F>
auto concurrentMap(const std::vector<T>& items, F transform,
                   const std::shared_ptr<dispatch::Queue>& queue = nullptr)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  std::vector<std::optional<R>> slots(items.size());
  std::mutex errorMutex;
  std::exception_ptr error;
  auto loop = [&] {
    detail::parallelFor(items.size(), [&](std::size_t i) {
      try {
        slots[i].emplace(transform(items[i]));
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!error) error = std::current_exception();
      }
    });
  };
  if (queue && !queue->isCurrent()) {
    queue->submit(loop).get();
  } else {
    loop();
  }
  if (error) std::rethrow_exception(error);
  std::vector<R> values;
  values.reserve(slots.size());
  for (auto& slot : slots) values.push_back(std::move(*slot));
  return values;
}

}  // namespace zyvra::network_kit
