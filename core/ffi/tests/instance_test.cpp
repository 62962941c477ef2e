// The entry points' registry and run loop, driven with start-ups of the test's own.
#include "ffi/instance.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tarvonic.h"

namespace tarvonic::ffi {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each test gets its own fresh directory, with home as the directory and config as a file inside
// it that holds just a TOML comment. The destructor deletes the tree, so a Paths has to outlive
// the runs that were given its paths.
struct Paths {
  std::filesystem::path dir;
  std::string home, config;
  Paths() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tarvonic-ffi-XXXXXX";
    dir = ::mkdtemp(tmpl);
    home = dir.string();
    config = (dir / "tarvonic.toml").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // test hands the path to startup.
    std::ofstream(config) << "# test\n";
  }
  ~Paths() { std::filesystem::remove_all(dir); }
};

// A task that runs until cancelled, counting reload messages it takes.
struct Probe {
  // Raised on the run's side and polled from the test's thread, hence atomic.
  std::atomic<int> reloads{0};
  std::atomic<bool> hold_reloads{false};
};

// Builds a start-up whose executor has one sleeping task and a detached coroutine that drains the
// reload channel into the probe. The probe is shared because the run and the test both use it.
hub::ExecutorStart idle_start(std::shared_ptr<Probe> probe) {
  return [probe](hub::StartArgs, std::string) -> asio::awaitable<Result<hub::Executor>> {
    auto ex = co_await asio::this_coro::executor;
    hub::Executor e;
    e.tasks = hub::TaskSet::create(ex);
    e.reload_tx = std::make_shared<hub::ReloadChannel>(ex, hub::kReloadChannelCapacity);
    // The hour is far longer than a test, since a task that ends by itself would end the whole
    // process. as_tuple hands a cancelled wait back as a value instead of throwing, so the task
    // still returns success.
    e.tasks->spawn("idle", [ex]() -> asio::awaitable<Result<void>> {
      asio::steady_timer t(ex, std::chrono::hours(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Result<void>{};
    });
    // The receiver keeps its own reference to the channel because e is returned to the caller.
    auto rx = e.reload_tx;
    asio::co_spawn(
        ex,
        [rx, probe]() -> asio::awaitable<void> {
          while (true) {
            // The flag is looked at between receives only. A receive already waiting would still
            // take one message, so a test that wants the channel to fill up must set the flag
            // before startup.
            if (probe->hold_reloads) {
              asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
              co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
              continue;
            }
            auto [ec] = co_await rx->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++probe->reloads;
          }
        },
        asio::detached);
    co_return e;
  };
}

// Covers one bad argument per call: home, config twice, then a key with the byte 0xff, which
// cannot occur in UTF-8. The signals at the end return 0 because neither id has an entry.
TEST(InstanceTest, RefusedArgumentsGive78WithoutRegistering) {
  Paths p;
  auto probe = std::make_shared<Probe>();
  EXPECT_EQ(startup(1, p.config, p.config, "", idle_start(probe)),
            kStatusConfig);                                                     // home is a file
  EXPECT_EQ(startup(1, p.home, p.home, "", idle_start(probe)), kStatusConfig);  // config is a dir
  EXPECT_EQ(startup(1, p.home, p.home + "/none", "", idle_start(probe)), kStatusConfig);
  EXPECT_EQ(startup(1, p.home, p.config, "\xff", idle_start(probe)), kStatusConfig);
  EXPECT_EQ(send_signal(1, false), 0);
  EXPECT_EQ(tarvonic_shutdown(999), 0);
}

TEST(InstanceTest, FailedStartReturns78AndUnregisters) {
  Paths p;
  auto failing = [](hub::StartArgs, std::string) -> asio::awaitable<Result<hub::Executor>> {
    co_return fail(Error(ErrorKind::Other, "load config", Error(ErrorKind::Other, "bad key")));
  };
  // Capturing has to begin before startup, which writes the message during the call.
  testing::internal::CaptureStderr();
  EXPECT_EQ(startup(2, p.home, p.config, "", failing), kStatusConfig);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "create tarvonic server: load config: bad key\n");
  EXPECT_EQ(send_signal(2, true), 0);
}

TEST(InstanceTest, ShutdownEndsTheRunAndReloadsReachTheReloadTask) {
  Paths p;
  auto probe = std::make_shared<Probe>();
  ::symlink(p.config.c_str(), (p.dir / "link.toml").c_str());
  // startup blocks until the run ends, so it gets its own thread. The future is declared after the
  // objects the lambda refers to; it is therefore destroyed first, and its destructor waits for
  // the thread.
  auto run = std::async(std::launch::async, [&] {
    return startup(3, p.home, (p.dir / "link.toml").string(), "", idle_start(probe));
  });
  // Signals sent while starting wait in the channel.
  while (send_signal(3, true) == 0) std::this_thread::sleep_for(5ms);
  // Polls for at most 200 times 5 ms, about a second. The loop above stopped at the first accepted
  // signal, so exactly one reload was queued.
  for (int i = 0; i < 200 && probe->reloads == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(probe->reloads, 1);
  EXPECT_EQ(tarvonic_shutdown(3), 1);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get(), kStatusOk);
  EXPECT_EQ(tarvonic_reload(3), 0);
}

TEST(InstanceTest, ABusyReloadTaskDropsTheThirdRequest) {
  Paths p;
  auto probe = std::make_shared<Probe>();
  // Set before the start so that no receive is pending when the requests arrive.
  probe->hold_reloads = true;
  auto run = std::async(std::launch::async,
                        [&] { return startup(4, p.home, p.config, "", idle_start(probe)); });
  while (send_signal(4, true) == 0) std::this_thread::sleep_for(5ms);
  // A return of 1 means queued for the instance, not taken by the reload task: all three requests
  // are accepted here, yet one is counted below.
  EXPECT_EQ(send_signal(4, true), 1);
  EXPECT_EQ(send_signal(4, true), 1);
  std::this_thread::sleep_for(600ms);  // past the 100 ms send limits of the later requests
  probe->hold_reloads = false;
  for (int i = 0; i < 200 && probe->reloads < 1; ++i) std::this_thread::sleep_for(5ms);
  // Leaves time for a further message to be counted, so that the equality below would notice it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probe->reloads, 1);
  EXPECT_EQ(tarvonic_shutdown(4), 1);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get(), kStatusOk);
}

TEST(InstanceTest, ANewStartWithTheSameIdEndsTheOlderRun) {
  Paths p;
  auto probe = std::make_shared<Probe>();
  auto first = std::async(std::launch::async,
                          [&] { return startup(5, p.home, p.config, "", idle_start(probe)); });
  while (send_signal(5, true) == 0) std::this_thread::sleep_for(5ms);
  // Started only after a signal to the first run was accepted, so this start meets an id already
  // in use.
  auto second = std::async(std::launch::async,
                           [&] { return startup(5, p.home, p.config, "", idle_start(probe)); });
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), kStatusOk);
  // The newer run keeps its entry.
  EXPECT_EQ(send_signal(5, false), 1);
  // The signal just sent, with false for shutdown instead of true for reload, is what ends this
  // run.
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), kStatusOk);
}

TEST(InstanceTest, ATaskEndingByItselfEndsTheProcessWith70) {
  Paths p;
  // The expected outcome is the end of the process itself, so the run happens in a child and the
  // parent reads its exit status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto ending = [](hub::StartArgs, std::string) -> asio::awaitable<Result<hub::Executor>> {
      auto ex = co_await asio::this_coro::executor;
      hub::Executor e{hub::TaskSet::create(ex),
                      std::make_shared<hub::ReloadChannel>(ex, hub::kReloadChannelCapacity)};
      e.tasks->spawn("http", []() -> asio::awaitable<Result<void>> {
        co_return fail(ErrorKind::AddrInUse, "Address already in use");
      });
      co_return e;
    };
    // Not expected to return. If it did, the child would exit with 0 and the parent's comparison
    // would fail.
    startup(6, p.home, p.config, "", ending);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kStatusSoftware);
}

// The task list is still watched after a reload has been handed on.
TEST(InstanceTest, ATaskEndingAfterAReloadStillEndsTheProcess) {
  Paths p;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto late = [](hub::StartArgs, std::string) -> asio::awaitable<Result<hub::Executor>> {
      auto ex = co_await asio::this_coro::executor;
      hub::Executor e{hub::TaskSet::create(ex),
                      std::make_shared<hub::ReloadChannel>(ex, hub::kReloadChannelCapacity)};
      auto body = [ex]() -> asio::awaitable<Result<void>> {
        // Half a second gives the helper thread time to get its reload in before this task fails.
        asio::steady_timer t(ex, std::chrono::milliseconds(500));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return fail(ErrorKind::Other, "listener failed");
      };
      e.tasks->spawn("late", body);
      co_return e;
    };
    // Created after the fork, because a child inherits only the thread that called fork. It is
    // needed since startup occupies the main thread.
    std::thread([] {
      while (send_signal(8, true) == 0) std::this_thread::sleep_for(5ms);
    }).detach();
    startup(8, p.home, p.config, "", late);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kStatusSoftware);
}

TEST(InstanceTest, BrokenRegistryGives69) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Paths p;
    // Done in a child so that the other tests keep a working registry.
    break_registry_for_test();
    auto probe = std::make_shared<Probe>();
    // Both results are folded into the exit code, as a failed expectation inside the child would
    // not reach the parent's test report.
    int rc = startup(7, p.home, p.config, "", idle_start(probe));
    int sd = send_signal(7, false);
    ::_exit(rc == kStatusUnavailable && sd == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(InstanceTest, VersionIsAFreshAllocation) {
  char* a = tarvonic_version();
  char* b = tarvonic_version();
  EXPECT_STREQ(a, "0.5.11");
  // Both texts are still allocated here, so differing pointers show two separate allocations.
  EXPECT_NE(a, b);
  std::free(a);
  std::free(b);
}

}  // namespace
}  // namespace tarvonic::ffi
