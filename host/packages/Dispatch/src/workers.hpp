#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zyvra::dispatch::detail {

// Threads taking work from one FIFO. Closing stops intake; the threads finish what is queued
// and end. The threads own the shared state, so it outlives a `Workers` that detaches them.
class Workers {
 public:
  Workers(const std::string& name, std::size_t threads);
  // Closes, then joins, or detaches when called on one of its own threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False once closed: the work is dropped.
  bool push(std::function<void()> work);
  bool isOwnThread() const;
  // Called when the destructor must not wait (for example on the thread that would be
  // needed to finish the wait).
  void detachOnDestroy() { detach_ = true; }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> work;
    bool closed = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  bool detach_ = false;
};

}  // namespace zyvra::dispatch::detail
