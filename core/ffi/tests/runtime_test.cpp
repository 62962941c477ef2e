#include "ffi/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "context/workers.hpp"

namespace tarvonic::ffi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kWait = std::chrono::seconds(10);

asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// The thread a worker's handlers run on.
std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> id;
  asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(RuntimeTest, ConnectionsGoToEveryWorkerInTurnEachOnOneThreadOfItsOwn) {
  auto runtime = Runtime::create(3);
  ASSERT_TRUE(runtime) << runtime.error().text();
  auto first = (*runtime)->context().get_executor();
  ASSERT_TRUE(on_worker(first));
  EXPECT_EQ(all_workers(first).size(), 3u);

  std::vector<asio::any_io_executor> handed;
  for (int i = 0; i < 6; ++i) handed.push_back(next_worker(first));
  std::set<asio::execution_context*> contexts;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    contexts.insert(context_of(handed[i]));
    threads.insert(thread_of(handed[i]));
    // The turn comes round again in the same order.
    EXPECT_EQ(context_of(handed[i]), context_of(handed[i + 3]));
  }
  EXPECT_EQ(contexts.size(), 3u);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_TRUE((*runtime)->shut_down(kWait));
}

TEST(RuntimeTest, AContextOfNoRuntimeKeepsItsConnections) {
  asio::io_context io;
  auto ex = io.get_executor();
  EXPECT_FALSE(on_worker(ex));
  EXPECT_EQ(context_of(next_worker(ex)), &io);
  EXPECT_EQ(all_workers(ex).size(), 1u);
}

// A task parked on one worker that holds a socket of another, the way a connection holds a
// shared session: shutting the runtime down frees both without touching a context that is gone.
TEST(RuntimeTest, ShutDownFreesTasksThatHoldSocketsOfOtherWorkers) {
  for (int round = 0; round < 2; ++round) {
    auto runtime = Runtime::create(2);
    ASSERT_TRUE(runtime) << runtime.error().text();
    auto workers = all_workers((*runtime)->context().get_executor());
    ASSERT_EQ(workers.size(), 2u);
    // Each worker's task waits on its own socket and holds the other worker's, so whichever
    // context goes first, one held socket belongs to a context not yet gone.
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    for (auto& ex : workers) {
      auto a = std::make_shared<tcp::acceptor>(
          ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      acceptors.push_back(a);
    }
    std::vector<std::future<void>> parked;
    for (std::size_t i = 0; i < 2; ++i) {
      auto own = acceptors[i];
      auto other = acceptors[1 - i];
      std::promise<void> waiting;
      parked.push_back(waiting.get_future());
      asio::co_spawn(
          workers[i],
          [own, other, waiting = std::move(waiting)]() mutable -> asio::awaitable<void> {
            waiting.set_value();
            co_await own->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
          },
          asio::detached);
    }
    for (auto& p : parked) ASSERT_EQ(p.wait_for(kWait), std::future_status::ready);
    acceptors.clear();
    EXPECT_TRUE((*runtime)->shut_down(kWait));
  }
}

}  // namespace
}  // namespace tarvonic::ffi
