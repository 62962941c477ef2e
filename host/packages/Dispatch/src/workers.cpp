/*
 * A fixed set of threads takes closures from one locked FIFO and runs them unlocked. Destruction
 * closes the intake, wakes the threads and then joins or detaches them; queued work still runs,
 * because a thread leaves only when the FIFO is empty.
 */
#include "workers.hpp"

#include <pthread.h>

#include <algorithm>

namespace zyvra::dispatch::detail {

Workers::Workers(const std::string& name, std::size_t threads)
    : shared_(std::make_shared<Shared>()) {
  // Linux keeps 15 bytes of a thread name; the end of a reverse-DNS label says most.
  std::string threadName = name.size() > 15 ? name.substr(name.size() - 15) : name;
  // A request for zero threads still starts one, as otherwise pushed work would never run.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([shared = shared_] { run(shared); });
    pthread_setname_np(threads_.back().native_handle(), threadName.c_str());
  }
}

Workers::~Workers() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->ready.notify_all();
  // A thread cannot join itself, so destruction from inside a work block has to detach.
  bool own = isOwnThread();
  for (auto& thread : threads_) {
    if (own || detach_) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool Workers::push(std::function<void()> work) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return false;
    shared_->work.push_back(std::move(work));
  }
  shared_->ready.notify_one();
  return true;
}

bool Workers::isOwnThread() const {
  auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(),
                     [self](const std::thread& t) { return t.get_id() == self; });
}

void Workers::run(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    // The predicate is checked before sleeping too, so work pushed before this thread got here is
    // not missed.
    shared->ready.wait(lock, [&] { return shared->closed || !shared->work.empty(); });
    if (shared->work.empty()) return;  // closed and drained
    auto work = std::move(shared->work.front());
    shared->work.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // captures die outside the lock
    lock.lock();
  }
}

}  // namespace zyvra::dispatch::detail
