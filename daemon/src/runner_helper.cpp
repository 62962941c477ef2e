#include "runner_helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "AppleExtension/bundle.hpp"
#include "LoggerKit/logger_kit.hpp"
#include "app/loader.hpp"
#include "client_paths.hpp"
#include "dns_settings.hpp"
#include "dravik-tracing/log.hpp"
#include "helper_state.hpp"
#include "path_util.hpp"
#include "pf_config.hpp"
#include "sealed_file.hpp"
#include "tarvonic_kit.hpp"
#include "uninstaller.hpp"
#include "zyvra/ipc/helper_protocol.hpp"

namespace zyvra::daemon {
namespace {

namespace asio = boost::asio;
namespace selector = ipc::selector;
using logger_kit::LoggerKit;

LoggerKit& logger() { return LoggerKit::shared(); }

// Runs `work` on a thread of its own and waits for its result at most `limit`; none when it
// has not answered by then. The thread may outlive the wait (the core's start-up call blocks
// for the instance's life), so everything it uses is its own.
template <class T, class Work>
std::optional<T> resultWithin(std::chrono::milliseconds limit, Work work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

ipc::ErrorValue callError(std::int64_t code, std::string description) {
  return ipc::ErrorValue{std::string(RunnerHelper::kCallErrorDomain), code, std::move(description)};
}

bool allTexts(const std::vector<ipc::Argument>& args, std::size_t count) {
  return args.size() == count &&
         std::all_of(args.begin(), args.end(), [](const auto& arg) { return arg.has_value(); });
}

}  // namespace

RunnerHelper::RunnerHelper(HelperOptions options)
    : options_(std::move(options)),
      firewall_(succeedingToolRunner(), options_.installed(Firewall::kNftPath).string()) {}

void RunnerHelper::checkLastRun() {
  // Before the listener resumes: a late restore would undo a client's fresh takeover.
  if (HelperState::isHelperRunning()) restoreNetwork();
  HelperState::setHelperRunning(true);
}

void RunnerHelper::run() {
  // systemd stops the service with SIGTERM; the exit path must run then too, or DNS would stay
  // on the tunnel until the next client. Taken from the start, the repair included.
  asio::signal_set termination(mainQueue_, SIGTERM);
  termination.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) requestQuit();
  });
  checkLastRun();

  ipc::ServerOptions serverOptions;
  serverOptions.socket_path = options_.socketPath();
  serverOptions.allowed_uids_path = options_.installed(ipc::kAllowedUidsPath);
  auto started = ipc::Server::start(serverOptions, *this);
  if (!started) {
    std::fprintf(stderr, "Privileged Helper cannot listen on %s: %s\n",
                 serverOptions.socket_path.c_str(), started.error().text.c_str());
    std::fflush(nullptr);
    ::_exit(1);
  }
  listener_ = std::move(*started);

  auto work = asio::make_work_guard(mainQueue_);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (shouldQuit_) break;
    }
    if (mainQueue_.stopped()) mainQueue_.restart();
    mainQueue_.run_for(shouldQuitCheckInterval);
  }

  // New callers wait in the socket's queue for the next start rather than meet a daemon that
  // is going away.
  listener_->stop();
  restoreNetwork();
  logger().debug("Privileged Helper restoreDNS success");
  HelperState::setHelperRunning(false);
  exitProcess();
}

bool RunnerHelper::takeOverNetwork() {
  // Both, also when the first fails: each keeps traffic in the tunnel on its own.
  const bool dns = dnsManager_.takeOverDNS(std::string(kTunnelDnsAddress));
  const bool ipv6 = firewall_.blockIpv6OutsideTun();
  return dns && ipv6;
}

void RunnerHelper::restoreNetwork() {
  dnsManager_.restoreDNS();
  firewall_.allowIpv6();
}

void RunnerHelper::requestQuit() {
  {
    std::lock_guard lock(mutex_);
    shouldQuit_ = true;
  }
  mainQueue_.stop();
}

void RunnerHelper::exitProcess() {
  std::shared_ptr<ConsoleLogRedirect> console;
  {
    std::lock_guard lock(consoleMutex_);
    console = consoleLogger_;
  }
  if (console) {
    console->flush(kLogFlushLimit);
  } else {
    std::fflush(nullptr);
  }
  // Static destructors must not run while the core's threads still use what they destroy.
  ::_exit(0);
}

void RunnerHelper::accepted(const std::shared_ptr<ipc::Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.push_back(connection);
}

void RunnerHelper::invalidated(const std::shared_ptr<ipc::Connection>& connection) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find(connections_.begin(), connections_.end(), connection);
    if (it != connections_.end()) connections_.erase(it);
    last = connections_.empty();
  }
  if (last) requestQuit();
  logger().error("Privileged Helper XPC connection invalided");
}

void RunnerHelper::refused(const ipc::PeerCredentials& peer, ipc::Refusal why) {
  std::uint64_t heldBack = 0;
  // Any local user can make refusals: a few lines a second, then a count of those held back.
  static auto* budget = new tarvonic::tracing::LineBudget(5, std::chrono::seconds(1));
  if (!budget->allow(heldBack)) return;
  std::string line = "Privileged Helper refused a connection of uid " + std::to_string(peer.uid);
  if (why == ipc::Refusal::too_many) line += ": it holds as many connections as one user may";
  if (heldBack > 0) line += " (" + std::to_string(heldBack) + " more refused, not logged)";
  logger().error(line);
}

void RunnerHelper::call(const std::shared_ptr<ipc::Connection>& connection, ipc::Call call,
                        ipc::Responder responder) {
  const std::string_view sel = call.sel;
  auto& args = call.args;
  const auto badArguments = [&] {
    responder.send(callError(kBadArguments, "wrong arguments for " + call.sel));
  };

  if (sel == selector::kGetVersion) {
    if (args.size() != 1) return badArguments();
    getVersion(connection, args[0], responder);
  } else if (sel == selector::kUninstall) {
    if (!args.empty()) return badArguments();
    uninstall();
  } else if (sel == selector::kStartTarvonic) {
    if (!allTexts(args, 3)) return badArguments();
    startTarvonic(connection->peer().uid, std::move(args), responder);
  } else if (sel == selector::kStopTarvonic) {
    if (!args.empty()) return badArguments();
    responder.send(stopTarvonic());
  } else if (sel == selector::kReloadTarvonic) {
    if (!args.empty()) return badArguments();
    reloadTarvonicScheduled(responder);
  } else if (sel == selector::kSignOut) {
    if (!args.empty()) return badArguments();
    signOut();
  } else if (sel == selector::kTakeOverDNS) {
    if (!args.empty()) return badArguments();
    responder.send(takeOverNetwork());
  } else if (sel == selector::kRestoreDNS) {
    if (!args.empty()) return badArguments();
    restoreNetwork();
    responder.send(true);
  } else if (sel == selector::kWritePFConfig) {
    if (!allTexts(args, 1)) return badArguments();
    responder.send(PfConfig::write(*args[0]));
  } else if (sel == selector::kDeletePFConfig) {
    if (!args.empty()) return badArguments();
    responder.send(PfConfig::removeIfPresent());
  } else if (sel == selector::kStartFirewall) {
    if (!args.empty()) return badArguments();
    logger().debug("Privileged Helper startFirewall");
    responder.send(!firewall_.start(PathUtil::pfConfPath()).has_value());
  } else if (sel == selector::kCloseFirewall) {
    if (!args.empty()) return badArguments();
    closeFirewall(responder);
  } else {
    responder.send(callError(kUnknownMethod, "no method " + call.sel));
  }
}

void RunnerHelper::getVersion(const std::shared_ptr<ipc::Connection>& connection,
                              const std::optional<std::string>& configDir,
                              const ipc::Responder& responder) {
  if (!configDir) {
    responder.send(ipc::Value{});
    return;
  }
  // Root writes the log into this folder, so it must be the caller's own and no link; it is
  // opened once, and every later write goes through that descriptor.
  {
    std::lock_guard lock(consoleMutex_);
    if (!consoleLogger_) {
      auto folder = openOwnFolder(*configDir, connection->peer().uid);
      if (!folder) {
        logger().error("Privileged Helper log folder refused: " + folder.error());
      } else {
        consoleLogger_ = ConsoleLogRedirect::makeInFolder(std::move(*folder));
        consoleLogger_->start();
      }
    }
  }
  const std::string version = apple_extension::Bundle::main()->bundleShortVersion();
  logger().debug("Privileged Helper's version is " + (version.empty() ? "null" : version));
  responder.send(version.empty() ? ipc::Value{} : ipc::Value{version});
}

void RunnerHelper::uninstall() {
  if (!Uninstaller(options_).launch()) {
    logger().error("Privileged Helper uninstall could not be started");
  }
  exitProcess();
}

void RunnerHelper::signOut() {
  logger().debug("Privileged Helper signOut");
  exitProcess();
}

void RunnerHelper::startTarvonic(uid_t caller, std::vector<ipc::Argument> args,
                                 ipc::Responder responder) {
  logger().debug("Privileged Helper startTarvonic");
  auto start = std::make_shared<ScheduledStart>(ScheduledStart{
      caller, std::move(*args[0]), std::move(*args[1]), std::move(*args[2]), responder});
  {
    std::lock_guard lock(mutex_);
    scheduledStarts_.push_back(start);
  }
  auto timer = std::make_shared<asio::steady_timer>(mainQueue_, kScheduleDelay);
  timer->async_wait([this, timer, start](const boost::system::error_code& ec) {
    if (!ec) runScheduledStart(start);
  });
}

void RunnerHelper::runScheduledStart(const std::shared_ptr<ScheduledStart>& start) {
  {
    std::lock_guard lock(mutex_);
    if (start->cancelled) return;  // a stop came first and has answered it
    std::erase(scheduledStarts_, start);
    ++startsInFlight_;
  }
  logger().debug("Tarvonic startup with homedir: " + start->homeDir);
  const auto failure = startupTarvonic(*start);
  {
    std::lock_guard lock(mutex_);
    --startsInFlight_;
  }
  start->responder.send(failure ? ipc::Value{*failure} : ipc::Value{});
}

std::optional<ipc::ErrorValue> RunnerHelper::startupTarvonic(const ScheduledStart& start) {
  const auto refuse = [](const std::string& reason) {
    const auto error = Tarvonic::Error::loadConfigFailed;
    logger().error("Tarvonic startup refused: " + reason);
    logger().error("Tarvonic startup failed: " + std::string(description(error)));
    return error_value(error);
  };
  // The core runs as root: it may read and write only what the caller could. Each is opened
  // once and checked through its descriptor; the core gets the same descriptors.
  auto home = openOwnFolder(start.homeDir, start.caller);
  if (!home) return refuse(home.error());
  const auto bytes = readOwnFile(start.configPath, start.caller, kConfigLimit);
  if (!bytes) return refuse(bytes.error());
  if (start.set.find('\0') != std::string::npos) return refuse("the key holds a NUL");
  auto sealed = sealedFile("zyvra-config", *bytes);
  if (!sealed) return refuse("the configuration cannot be copied for the core");
  const std::string configPath = pathOfDescriptor(sealed->get());
  const std::string homePath = pathOfDescriptor(home->get());
  const auto config = tarvonic::app::load_config(configPath, start.set);
  // Not the loader's text: it may quote the file, and the file holds the user's token.
  if (!config) return refuse("the configuration cannot be loaded");
  if (config->tracing.log_path) {
    if (auto problem = logPathProblem(*config->tracing.log_path, start.homeDir)) {
      return refuse(*problem);
    }
  }
  {
    // An older run's files go: the core ends that run before this one starts.
    std::lock_guard lock(coreFilesMutex_);
    coreFiles_ = CoreFiles{start.caller, start.configPath, std::move(*sealed), std::move(*home)};
  }

  const auto status =
      resultWithin<std::int32_t>(kCoreWait, [home = homePath, path = configPath, set = start.set] {
        return Tarvonic::startup(kInstanceId, home, path, set);
      });
  if (!status) {
    logger().debug("Tarvonic startup no return after 1.0 seconds");
    return std::nullopt;
  }
  if (const auto error = mapCoreStatus(*status)) {
    logger().error("Tarvonic startup failed: " + std::string(description(*error)));
    return error_value(*error);
  }
  return std::nullopt;
}

bool RunnerHelper::stopTarvonic() {
  logger().debug("Privileged Helper stopTarvonic");
  std::vector<std::shared_ptr<ScheduledStart>> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (const auto& start : scheduledStarts_) start->cancelled = true;
    cancelled.swap(scheduledStarts_);
  }
  // A start the user stopped before it ran did not happen: its caller must not take it for one.
  for (const auto& start : cancelled) {
    start->responder.send(callError(kStartCancelled, "the start was cancelled by a stop"));
  }
  return shutdownTarvonic() || !cancelled.empty();
}

bool RunnerHelper::shutdownTarvonic() {
  logger().debug("Tarvonic shutdown");
  bool stopped = Tarvonic::shutdown(kInstanceId);
  // A start past its schedule may not have reached the core yet: try again until it has, or
  // until that start is over.
  const auto deadline = std::chrono::steady_clock::now() + kCoreWait * 2;
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (startsInFlight_ == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopped = Tarvonic::shutdown(kInstanceId);
  }
  logger().debug(std::string("Tarvonic shutdown ") + (stopped ? "success" : "failed"));
  return stopped;
}

void RunnerHelper::reloadTarvonicScheduled(ipc::Responder responder) {
  logger().debug("Privileged Helper reloadTarvonic");
  auto timer = std::make_shared<asio::steady_timer>(mainQueue_, kScheduleDelay);
  timer->async_wait([this, timer, responder](const boost::system::error_code& ec) {
    if (!ec) responder.send(reloadTarvonic());
  });
}

std::optional<std::string> RunnerHelper::refreshCoreConfig() {
  std::lock_guard lock(coreFilesMutex_);
  if (!coreFiles_) return std::nullopt;  // nothing started: the core answers for itself
  const auto bytes = readOwnFile(coreFiles_->configPath, coreFiles_->caller, kConfigLimit);
  if (!bytes) return bytes.error();
  auto sealed = sealedFile("zyvra-config", *bytes);
  if (!sealed) return "the configuration cannot be copied for the core";
  // In place of the old copy, under the number the core knows, in one step.
  if (::dup3(sealed->get(), coreFiles_->config.get(), O_CLOEXEC) < 0) {
    return std::string("the configuration cannot be handed to the core: ") + std::strerror(errno);
  }
  return std::nullopt;
}

bool RunnerHelper::reloadTarvonic() {
  if (const auto problem = refreshCoreConfig()) {
    logger().error("Tarvonic reload refused: " + *problem);
    logger().debug("Tarvonic reload failed");
    return false;
  }
  const auto reloaded = resultWithin<bool>(kCoreWait, [] { return Tarvonic::reload(kInstanceId); });
  if (!reloaded) logger().debug("Tarvonic reload no return after 1.0 seconds");
  const bool result = reloaded.value_or(true);
  logger().debug(std::string("Tarvonic reload ") + (result ? "success" : "failed"));
  return result;
}

void RunnerHelper::closeFirewall(const ipc::Responder& responder) {
  logger().debug("Privileged Helper closeFirewall");
  firewall_.close();
  if (const auto problem = PfConfig::remove()) {
    logger().error("Privileged Helper closeFirewall failed: " + *problem);
    responder.send(false);
    return;
  }
  responder.send(true);
}

}  // namespace zyvra::daemon
