/*
 * Checks the coroutine reader-writer lock for queue order, for cancellation of a queued writer and
 * for exclusion between threads. The contenders are detached coroutines that report through locals
 * of the test captured by reference, so a test has to wait for them before it looks at the
 * results. The first two tests use fixed pauses to show that something does not happen, and the
 * last one counts holders while eight threads compete.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "dispatcher/async_rw_lock.hpp"
#include "dispatcher_test_support.hpp"

namespace tarvonic::dispatcher {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::run_bounded;

// Readers share the lock; a writer waits for them, and readers that come after a waiting writer
// wait behind it.
TEST(AsyncRwLockTest, WriterWaitsForReadersAndHoldsBackLaterOnes) {
  AsyncRwLock lock;
  std::vector<std::string> events;
  run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // One read lock is taken without waiting and one through the awaiting call; both must count,
    // hence 2 readers.
    auto r1 = lock.try_read();
    auto r2 = co_await lock.read();
    EXPECT_TRUE(r1.owns_lock());
    EXPECT_TRUE(r2);
    EXPECT_EQ(lock.readers(), 2u);

    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto w = co_await lock.write();
          EXPECT_TRUE(w);
          events.push_back("writer");
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await lock.read();
          EXPECT_TRUE(r);
          events.push_back("late reader");
        },
        asio::detached);
    // The predicate is never true, so this is a plain pause that lets both spawned coroutines
    // reach their waits, the writer first.
    co_await eventually([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_TRUE(events.empty());
    // Only readers hold the lock here, yet another one is refused because a writer is queued.
    // Otherwise a steady run of readers could starve the writer.
    EXPECT_FALSE(lock.try_read().owns_lock());

    r1.unlock();
    // One of the two read locks is still held, so the writer must stay out until r2 goes as well.
    co_await eventually([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_TRUE(events.empty());
    r2->unlock();
    co_await eventually([&] { return events.size() == 2; });
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"writer", "late reader"}));
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.writer_active());
}

// A cancelled wait leaves the queue and lets the readers queued behind it in.
TEST(AsyncRwLockTest, CancelledWriterLetsReadersIn) {
  AsyncRwLock lock;
  std::optional<Result<AsyncRwLock::Guard>> writer_result;
  bool reader_in = false;
  run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = lock.try_read();
    asio::cancellation_signal cancel;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { writer_result = co_await lock.write(); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await lock.read();
          reader_in = r.has_value();
        },
        asio::detached);
    // The lock is only read-held, so the queued writer alone keeps this reader out.
    co_await eventually([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(reader_in);
    // Coroutines started by co_spawn react to terminal cancellation by default. The read lock in
    // held is still taken, so the reader can only get in because the writer left the queue.
    cancel.emit(asio::cancellation_type::terminal);
    co_await eventually([&] { return reader_in && writer_result.has_value(); });
  }());
  ASSERT_TRUE(writer_result.has_value());
  // The optional tells that the coroutine finished; the Result inside it must be the failure.
  ASSERT_FALSE(*writer_result);
  EXPECT_EQ(writer_result->error().text(), "lock wait cancelled");
  EXPECT_TRUE(reader_in);
}

// Many threads: a writer is always alone, and every waiter gets through.
TEST(AsyncRwLockTest, ExclusionAcrossThreads) {
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> done{0};
  constexpr int kTasks = 200;
  asio::thread_pool pool(8);
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          for (int round = 0; round < 20; ++round) {
            // One round in five writes, shifted by task: task 3 writes in rounds 2, 7, 12 and 17
            // and reads in the other 16.
            bool write = (i + round) % 5 == 0;
            // A placeholder, replaced by one of the two calls below. The guard lives for one
            // round, so it is released after the counters have gone down again.
            Result<AsyncRwLock::Guard> g = fail(ErrorKind::Other, "not taken");
            if (write) {
              g = co_await lock.write();
            } else {
              g = co_await lock.read();
            }
            if (!g) break;
            // Each side announces itself before it looks at the other.
            if (write) {
              // With both sides counting themselves first, at least one party of an overlapping
              // pair sees the other. Looking first could let both miss it.
              if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
            } else {
              readers.fetch_add(1);
              if (writers.load() != 0) overlap = true;
            }
            t.expires_after(std::chrono::microseconds(50));
            // Keeps the lock across a suspension, so other tasks run meanwhile and this one may
            // resume on another pool thread.
            co_await t.async_wait(testing::kAwait);
            if (write) {
              writers.fetch_sub(1);
            } else {
              readers.fetch_sub(1);
            }
          }
          ++done;
        },
        asio::detached);
  }
  // A lost wakeup would leave tasks waiting for good; the deadline turns that into a failed
  // expectation.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done < kTasks && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Without the stop, join would wait for unfinished tasks. The join has to come before the checks
  // and before the locals the tasks refer to go away.
  pool.stop();
  pool.join();
  EXPECT_EQ(done, kTasks) << "readers " << lock.readers() << " writer " << lock.writer_active();
  EXPECT_FALSE(overlap);
}

}  // namespace
}  // namespace tarvonic::dispatcher
