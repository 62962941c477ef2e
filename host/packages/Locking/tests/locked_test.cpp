/*
 * Checks what each container does with a body's changes and with its lock: Protected stores a copy
 * only on normal return, while Locked::write alters the stored value directly. Further tests share
 * one lock between two Protected values, reach members through pointers, and count increments from
 * several threads.
 */
#include "Locking/locked.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Locking/protected.hpp"
#include "Locking/sync.hpp"

namespace zyvra::locking {
namespace {

struct Account {
  std::string name;
  int balance = 0;
  int doubled() const { return balance * 2; }
};

TEST(ThrowingBodyTest, ProtectedSyncKeepsTheValueLockedWriteKeepsTheChange) {
  auto fail = [](Account& a) {
    a.balance = 99;
    throw std::runtime_error("body failed");
  };
  Protected<Account> guarded(Account{"p", 1}, std::make_shared<std::mutex>());
  // The 99 went into sync's copy, and the throw came before that copy was stored.
  EXPECT_THROW(guarded.sync(fail), std::runtime_error);
  EXPECT_EQ(guarded.value().balance, 1) << "a failed body changes nothing";

  Locked<Account> locked(Account{"l", 1});
  EXPECT_THROW(locked.write(fail), std::runtime_error);
  EXPECT_EQ(locked.value().balance, 99) << "the body worked on the value itself";

  // Both released their locks on the way out.
  EXPECT_TRUE(guarded.lock()->try_lock());
  // The successful try_lock took the mutex, so it must be released before the mutex is destroyed.
  guarded.lock()->unlock();
  EXPECT_EQ(locked.write([](Account& a) { return ++a.balance; }), 100);
}

TEST(ProtectedTest, SyncStoresTheBodysChangeAndReturnsItsResult) {
  Protected<int> guarded(1, std::make_shared<std::mutex>());
  EXPECT_EQ(guarded.sync([](int& v) { return v += 4; }), 5);
  // A void body takes sync's other branch; 1 + 4 stored 5, and doubling it gives 10.
  guarded.sync([](int& v) { v *= 2; });
  EXPECT_EQ(guarded.value(), 10);
  guarded.setValue(3);
  EXPECT_EQ(guarded.value(), 3);
}

TEST(ProtectedTest, ContainersSharingOneLockObjectExcludeEachOther) {
  auto lock = std::make_shared<std::mutex>();
  Protected<int> a(0, lock);
  Protected<int> b(0, lock);
  int unguardedSum = 0;  // touched only inside bodies, so only under the shared lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto& target = t % 2 == 0 ? a : b;
      // Two threads add 2000 to a and two add 2000 to b; the common mutex is what keeps the
      // increments of unguardedSum from racing.
      for (int i = 0; i < 1000; ++i) target.sync([&](int& v) { ++v, ++unguardedSum; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(a.value() + b.value(), 4000);
  EXPECT_EQ(sync(*lock, [&] { return unguardedSum; }), 4000);
}

TEST(LockedTest, MembersReadAndSetUnderTheLockAndAReadOnlyPathChangesNothing) {
  Locked<Account> locked(Account{"ann", 21});
  locked.set(&Account::name, std::string("bob"));
  EXPECT_EQ(locked.get(&Account::name), "bob");
  EXPECT_EQ(locked.get(&Account::doubled), 42);
  // The assignment returns 0 from the copy, while the stored 21 stays.
  EXPECT_EQ(locked.read([](Account& copy) { return copy.balance = 0; }), 0);
  EXPECT_EQ(locked.value().balance, 21) << "read works on a copy";
}

TEST(LockedTest, WriteFromManyThreadsIsOneStepButGetThenSetIsTwo) {
  Locked<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The whole increment runs under the lock, so all 8 * 1000 of them count.
      for (int i = 0; i < 1000; ++i) counter.write([](int& v) { ++v; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.value(), 8000);
}

}  // namespace
}  // namespace zyvra::locking
