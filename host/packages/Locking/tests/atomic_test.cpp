/*
 * Exercises Atomic's exclusion, return values and error type. To hold the mutex at a known moment,
 * a test stores a value whose copy signals one promise and waits on another, so a second thread
 * sits inside the operation while the main thread attempts the lock. The remaining tests cover a
 * nested attempt, results and concurrent increments.
 */
#include "Locking/atomic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

namespace zyvra::locking {
namespace {

using namespace std::chrono_literals;

// A value whose next copy, once armed, stops inside the operation that makes it (with the
// mutex held) until released: how a test holds another thread inside `with`, `modify` or
// `swap`.
struct Gate {
  std::atomic<bool> armed{false};
  std::promise<void> entered;
  std::promise<void> release;
  // Initialised from release, so it must stay declared after it: members are built in declaration
  // order.
  std::shared_future<void> released = release.get_future().share();
};

struct Gated {
  std::shared_ptr<Gate> gate;
  int number = 0;

  Gated(std::shared_ptr<Gate> g, int n) : gate(std::move(g)), number(n) {}
  Gated(const Gated& other) : gate(other.gate), number(other.number) { stopIfArmed(); }
  Gated& operator=(const Gated& other) {
    gate = other.gate;
    number = other.number;
    stopIfArmed();
    return *this;
  }
  void stopIfArmed() const {
    // The exchange lets one copy per arming stop; later copies pass, and entered is not set twice,
    // which would throw. A null gate never stops.
    if (gate && gate->armed.exchange(false)) {
      gate->entered.set_value();
      // The limit keeps the holding thread from waiting forever if release is never set.
      gate->released.wait_for(5s);
    }
  }
};

struct HeldCase {
  const char* name;
  std::function<void(Atomic<Gated>&)> holdInside;
};

TEST(AtomicTest, TryWithWhileAnotherThreadIsInsideGivesIsLockedWithoutRunningTheBody) {
  const HeldCase cases[] = {
      {"with", [](Atomic<Gated>& a) { a.with([](const Gated&) {}); }},
      {"modify", [](Atomic<Gated>& a) { a.modify([](Gated g) { return g; }); }},
      {"swap", [](Atomic<Gated>& a) { a.swap(Gated(nullptr, 2)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    Atomic<Gated> atomic(Gated(gate, 1));
    // Armed only after construction: Gated has no move constructor, so building the Atomic copies
    // it and would otherwise stop on this thread.
    gate->armed = true;
    std::thread holder([&] { c.holdInside(atomic); });
    ASSERT_EQ(gate->entered.get_future().wait_for(5s), std::future_status::ready);
    bool ran = false;
    try {
      atomic.tryWith([&](const Gated&) { ran = true; });
      ADD_FAILURE() << "tryWith ran while the mutex was held";
    } catch (const AtomicLockError& error) {
      EXPECT_EQ(error, AtomicLockError(AtomicLockError::Case::isLocked));
      EXPECT_STREQ(error.what(), "The atomic lock is locked.");
    }
    EXPECT_FALSE(ran);
    gate->release.set_value();
    holder.join();
    EXPECT_TRUE(atomic.tryWith([](const Gated&) { return true; })) << "free again";
  }
}

TEST(AtomicTest, TryWithFromInsideWithOnTheSameThreadGivesIsLocked) {
  Atomic<int> atomic(7);
  bool inner = false;
  std::string text;
  atomic.with([&](int) {
    try {
      // The error is caught inside the outer body, so the outer call still returns normally.
      atomic.tryWith([&](int) { inner = true; });
    } catch (const AtomicLockError& error) {
      text = error.what();
    }
  });
  EXPECT_FALSE(inner);
  EXPECT_EQ(text, "The atomic lock is locked.");
}

TEST(AtomicTest, ModifyReturnsWhatItStoredAndSwapWhatWasThere) {
  Atomic<std::string> atomic("a");
  EXPECT_EQ(atomic.modify([](std::string s) { return s + "b"; }), "ab");
  EXPECT_EQ(atomic.swap("z"), "ab");
  EXPECT_EQ(atomic.with([](const std::string& s) { return s; }), "z");
  // The body gets a copy: changing it leaves the value alone.
  atomic.with([](std::string s) { s = "changed"; });
  EXPECT_EQ(atomic.tryWith([](const std::string& s) { return s; }), "z");
}

TEST(AtomicTest, ModifyFromManyThreadsLosesNoUpdate) {
  Atomic<int> atomic(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each increment reads and stores in one critical section, so 8 threads times 1000 give
      // 8000.
      for (int i = 0; i < 1000; ++i) atomic.modify([](int v) { return v + 1; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(atomic.swap(0), 8000);
}

TEST(AtomicLockErrorTest, EqualAndHashedByCase) {
  // Both errors hold isLocked, so they hash alike and compare equal, and the set keeps one.
  std::unordered_set<AtomicLockError> set{AtomicLockError(), AtomicLockError()};
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace zyvra::locking
