#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "hub/task_set.hpp"

namespace tarvonic::hub {

// One empty message per reload request; room for one.
using ReloadChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
inline constexpr std::size_t kReloadChannelCapacity = 1;

struct StartArgs {
  std::string home_dir;
  std::string config_path;
};

// A started instance: its server tasks in start order and the sending end of the reload channel.
struct Executor {
  std::shared_ptr<TaskSet> tasks;
  std::shared_ptr<ReloadChannel> reload_tx;
};

// How an instance is started; the entry points take the real start-up unless a test hands in
// another.
using ExecutorStart =
    std::function<boost::asio::awaitable<Result<Executor>>(StartArgs args, std::string key)>;

}  // namespace tarvonic::hub

namespace tarvonic::hub {
// The start-up of one instance from its configuration file.
boost::asio::awaitable<Result<Executor>> start_executor(StartArgs args, std::string key);
}  // namespace tarvonic::hub
