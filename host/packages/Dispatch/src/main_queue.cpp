#include "Dispatch/main_queue.hpp"

#include <algorithm>

namespace zyvra::dispatch {

std::shared_ptr<MainQueue> MainQueue::make(std::string label) {
  return std::shared_ptr<MainQueue>(new MainQueue(std::move(label)));
}

std::shared_ptr<MainQueue> mainQueue() {
  // Never destroyed: blocks may be posted to it while statics go away at exit.
  static auto* queue = new std::shared_ptr<MainQueue>(MainQueue::make("com.zyvra.main-thread"));
  return *queue;
}

void MainQueue::bind(Post post, std::thread::id loopThread) {
  // Under the lock, so that nothing posted meanwhile overtakes what was waiting.
  std::lock_guard lock(mutex_);
  post_ = std::move(post);
  loopThread_ = loopThread;
  for (auto& work : queued_) {
    post_([this, work = std::move(work)] {
      CurrentScope scope(this);
      work();
    });
  }
  queued_.clear();
}

void MainQueue::unbind() {
  std::lock_guard lock(mutex_);
  post_ = nullptr;
  loopThread_ = {};
}

bool MainQueue::isBound() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(post_);
}

void MainQueue::enqueue(std::function<void()> work) {
  Post post;
  {
    std::lock_guard lock(mutex_);
    if (!post_) {
      queued_.push_back(std::move(work));
      arrived_.notify_all();
      return;
    }
    post = post_;
  }
  post([this, work = std::move(work)] {
    CurrentScope scope(this);
    work();
  });
}

std::size_t MainQueue::drain() {
  std::size_t ran = 0;
  CurrentScope scope(this);
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (post_ || queued_.empty()) return ran;
      work = std::move(queued_.front());
      queued_.pop_front();
    }
    work();
    ++ran;
  }
}

bool MainQueue::drainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // `done` may turn true through work elsewhere, so the wait wakes now and then to look.
  constexpr auto kSlice = std::chrono::milliseconds(5);
  auto deadline = now() + timeout;
  for (;;) {
    drain();
    if (done()) return true;
    auto current = now();
    if (current >= deadline) return false;
    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, std::min(deadline, current + kSlice),
                        [&] { return !queued_.empty() || post_; });
  }
}

bool MainQueue::isCurrent() const {
  if (Queue::isCurrent()) return true;
  std::lock_guard lock(mutex_);
  return post_ && loopThread_ == std::this_thread::get_id();
}

}  // namespace zyvra::dispatch
