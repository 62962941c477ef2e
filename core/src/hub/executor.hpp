#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "hub/task_set.hpp"

namespace tarvonic::dispatcher {
class Dispatcher;
}
namespace tarvonic::outbound::trojanx {
class SessionManager;
}

namespace tarvonic::hub {

struct CoreOptions;
class InterfaceConfigurator;

// One empty message per reload request; room for one.
using ReloadChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
inline constexpr std::size_t kReloadChannelCapacity = 1;

inline constexpr const char* kExecutorTarget = "tarvonic::hub::executor";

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

// The start-up of one instance from its configuration file, all or nothing. `configurator`
// gives a new tun device its address and routes (the `ip` command when null).
boost::asio::awaitable<Result<Executor>> start_executor(
    StartArgs args, std::string key, std::shared_ptr<InterfaceConfigurator> configurator = nullptr);

// The reload task: for every message, reads the file again and puts its interface name, log
// level, session servers, rules and outbounds in place, all five or none: a file that can't be
// loaded or rules that can't be built change nothing. Ends when the channel closes.
boost::asio::awaitable<void> reload_executor(
    std::string config_path, std::string key, std::shared_ptr<ReloadChannel> reload_rx,
    std::shared_ptr<const CoreOptions> options, std::shared_ptr<dispatcher::Dispatcher> dispatcher,
    std::shared_ptr<outbound::trojanx::SessionManager> sessions);

}  // namespace tarvonic::hub
