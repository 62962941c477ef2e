#include "ffi/instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "common/utf8.hpp"
#include "dravik-tracing/log.hpp"
#include "ffi/runtime.hpp"
#include "ffi/signal_channel.hpp"

namespace tarvonic::ffi {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr char kTarget[] = "tarvonic";
constexpr std::size_t kSignalCapacity = 1;
constexpr auto kReloadSendLimit = std::chrono::milliseconds(100);
constexpr auto kTaskEndLimit = std::chrono::milliseconds(2000);

// The runtime's workers get this long to stop; a start that replaces a running instance waits
// this long for it to be gone.
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr auto kReplaceLimit = std::chrono::seconds(30);

// Marked once a run has let go of everything: its tasks, listeners and devices.
class RunEnd {
 public:
  void mark() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
};

struct Entry {
  std::shared_ptr<SignalSender> sender;
  std::shared_ptr<RunEnd> end;
};

struct Registry {
  std::mutex mutex;
  bool broken = false;
  std::unordered_map<std::uint16_t, Entry> entries;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

void log_broken() { TV_ERROR(kTarget, "instance registry is broken: an earlier operation failed"); }

bool is_dir(std::string_view p) {
  struct stat st {};
  return ::stat(std::string(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(std::string_view p) {
  struct stat st {};
  return ::stat(std::string(p).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

[[noreturn]] void exit_software(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  ::_exit(kStatusSoftware);
}

enum class Outcome { Ended, StartFailed };

// One task ended by itself: the whole process ends.
[[noreturn]] void on_task_end(hub::TaskSet& tasks, Result<void>& result) {
  tasks.cancel_all();
  if (result) exit_software("server exited unexpectedly\n");
  exit_software("server aborted with " + result.error().chain_text() + "\n");
}

asio::awaitable<Outcome> run_server(hub::StartArgs args, std::string key,
                                    std::shared_ptr<SignalChannel> signals,
                                    const hub::ExecutorStart& start) {
  auto started = co_await start(std::move(args), std::move(key));
  if (!started) {
    std::string line = "create tarvonic server: " + started.error().chain_text() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    co_return Outcome::StartFailed;
  }
  auto tasks = started->tasks;
  auto reload_tx = started->reload_tx;
  auto executor = co_await asio::this_coro::executor;

  // The waits only say that something may be there; what is there is taken here, tasks first,
  // so an end and a signal that come together are both served.
  while (true) {
    if (auto ended = tasks->take_ended()) on_task_end(*tasks, ended->second);
    auto polled = signals->poll();
    if (polled.closed || polled.signal == ServerSignal::Shutdown) break;
    if (!polled.signal) {
      co_await (tasks->wait_ended() || signals->wait());
      continue;
    }

    // Reload: room on the reload channel within the limit, while still watching the tasks.
    asio::steady_timer limit(executor, kReloadSendLimit);
    auto sent = co_await (
        tasks->wait_ended() ||
        (reload_tx->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable)) ||
         limit.async_wait(asio::as_tuple(asio::use_awaitable))));
    if (sent.index() == 0) continue;  // a task ended: served at the top
    auto& race = std::get<1>(sent);
    if (race.index() == 1) {
      TV_ERROR(kTarget, "sending reload signal error: timed out waiting on send operation");
    } else if (auto [ec] = std::get<0>(race); ec) {
      TV_ERROR(kTarget, "sending reload signal error: channel closed");
    }
  }

  signals->close();
  reload_tx->close();
  tasks->cancel_all();
  // The tasks unwind on their own first, so listeners and devices close by their normal road;
  // whatever is left goes with the runtime.
  if (!co_await tasks->wait_all_ended(kTaskEndLimit)) {
    TV_ERROR(kTarget, "server tasks did not end within {} ms of their cancellation",
             kTaskEndLimit.count());
  }
  co_return Outcome::Ended;
}

}  // namespace

void break_registry_for_test() {
  std::lock_guard lock(registry().mutex);
  registry().broken = true;
}

std::int32_t startup(std::uint16_t id, std::string_view home_dir, std::string_view config_path,
                     std::string_view key, const hub::ExecutorStart& start) {
  bool utf8_ok = common::is_utf8(home_dir) & common::is_utf8(config_path) & common::is_utf8(key);
  if (!utf8_ok) return kStatusConfig;
  if (!is_dir(home_dir) || !is_regular_file(config_path)) return kStatusConfig;

  // The runtime comes first: nothing is registered for a start that can't have one.
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  auto runtime = Runtime::create(workers);
  if (!runtime) {
    std::fprintf(stderr, "create tarvonic runtime: %s\n", runtime.error().chain_text().c_str());
    return kStatusUnavailable;
  }
  auto& ctx = (*runtime)->context();
  auto signals = std::make_shared<SignalChannel>(ctx.get_executor(), kSignalCapacity);
  auto end = std::make_shared<RunEnd>();

  // Made before the lock, so nothing that can fail runs while the registry is half changed.
  Entry mine{std::make_shared<SignalSender>(signals), end};
  Entry replaced;
  {
    std::lock_guard lock(registry().mutex);
    if (registry().broken) {
      log_broken();
      signals->close();
      return kStatusUnavailable;
    }
    auto& slot = registry().entries[id];
    replaced = std::exchange(slot, std::move(mine));
  }

  Outcome outcome = Outcome::StartFailed;
  try {
    // An older run with this id ends as on shutdown; this one starts once the older has let go
    // of its listeners and devices.
    replaced.sender.reset();
    if (replaced.end && !replaced.end->wait_for(kReplaceLimit)) {
      TV_ERROR(kTarget, "instance {}: the earlier run did not end within {} s; starting anyway", id,
               std::chrono::seconds(kReplaceLimit).count());
    }
    replaced.end.reset();
    auto future = asio::co_spawn(ctx,
                                 run_server({std::string(home_dir), std::string(config_path)},
                                            std::string(key), signals, start),
                                 asio::use_future);
    outcome = future.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "create tarvonic server: %s\n", e.what());
  }
  // Senders waiting now or later fail; then the runtime goes with everything its tasks held.
  signals->close();
  if (!(*runtime)->shut_down(kStopLimit)) {
    TV_ERROR(kTarget, "instance {}: worker threads did not stop within {} s", id,
             std::chrono::seconds(kStopLimit).count());
  }
  end->mark();

  Entry removed;
  {
    std::lock_guard lock(registry().mutex);
    if (registry().broken) {
      log_broken();
      return kStatusUnavailable;
    }
    // Only this run's own entry: a newer instance with the same id keeps running.
    auto it = registry().entries.find(id);
    if (it != registry().entries.end() && it->second.sender->channel() == signals) {
      removed = std::move(it->second);
      registry().entries.erase(it);
    }
  }
  return outcome == Outcome::Ended ? kStatusOk : kStatusConfig;
}

std::int32_t send_signal(std::uint16_t id, bool reload) {
  std::lock_guard lock(registry().mutex);
  if (registry().broken) {
    log_broken();
    return 0;
  }
  auto it = registry().entries.find(id);
  if (it == registry().entries.end()) return 0;
  return it->second.sender->send(reload ? ServerSignal::Reload : ServerSignal::Shutdown) ? 1 : 0;
}

}  // namespace tarvonic::ffi
