#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Dispatch/queue.hpp"

namespace zyvra::dispatch {

// The queue of the application's main thread. The shell binds it to its event loop at
// start-up; until then (and in tests) the work waits for a caller to drain it.
// Nothing on the main queue may wait for work that posts to the main queue.
class MainQueue final : public Queue {
 public:
  // Hands a block to the event loop, which runs it on its own thread later.
  using Post = std::function<void(std::function<void()>)>;

  static std::shared_ptr<MainQueue> make(std::string label);

  // From now on every block goes to `post`; what is queued goes first, in order. `post`
  // must not call back into this queue.
  void bind(Post post, std::thread::id loopThread);
  void unbind();
  bool isBound() const;

  // Runs the queued blocks on the calling thread, and those they add, until none is left.
  // Returns how many ran; 0 when bound. One thread at a time drains: it is the main thread.
  std::size_t drain();
  // Drains as blocks arrive until `done()` holds or `timeout` has passed; returns `done()`.
  bool drainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // True on the bound loop's thread, or while a caller drains this queue.
  bool isCurrent() const override;

 private:
  explicit MainQueue(std::string label) : Queue(std::move(label)) {}
  void enqueue(std::function<void()> work) override;

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> queued_;
  Post post_;
  std::thread::id loopThread_;
};

// The process's main queue.
std::shared_ptr<MainQueue> mainQueue();

}  // namespace zyvra::dispatch
