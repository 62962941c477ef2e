#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace zyvra::dispatch {

// A block of work with a cancel flag: once cancelled, a run that has not begun does nothing.
// A run already under way is not stopped.
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> body);

  static std::shared_ptr<WorkItem> make(std::function<void()> body) {
    return std::make_shared<WorkItem>(std::move(body));
  }

  // Runs the body on the calling thread unless the item was cancelled.
  void perform() const;
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  const std::function<void()> body_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace zyvra::dispatch
