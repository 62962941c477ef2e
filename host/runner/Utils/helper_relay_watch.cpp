// HelperManager's truth about a tunnel it reports on: the start's relay check, the watch of a
// running tunnel, and what it says when the core or the daemon went away by itself.
#include <Dispatch/time.hpp>
#include <NetworkConnectivityKit/connectivity.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "Utils/helper_manager.hpp"
#include "Utils/routine_log.hpp"

namespace zyvra {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kLogFile = "HelperManager";
constexpr std::string_view kRoutine = "checkRelay(port:)";
// Between the start's checks: the core's listener may still be coming up.
constexpr auto kStartPause = 500ms;

void log(logger_kit::Level level, std::string_view routine, const std::string& text) {
  logRoutine(level, kLogFile, routine, text);
}

std::optional<long> positiveNumber(const char* text) {
  if (!text) return std::nullopt;
  long value = 0;
  const std::string_view digits(text);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

RelayCheckOptions RelayCheckOptions::standard() {
  RelayCheckOptions options;
  const char* url = std::getenv("ZYVRA_RELAY_CHECK_URL");
  options.target = RelayCheckTarget::fromUrl(
      url ? std::string(url) : network_connectivity_kit::ConnectivityMethod::googleGstatic().url());
  if (url && !options.target) {
    log(logger_kit::Level::error, kRoutine,
        "ZYVRA_RELAY_CHECK_URL is no http:// address; the connectivity page is checked");
    options.target = RelayCheckTarget::fromUrl(
        network_connectivity_kit::ConnectivityMethod::googleGstatic().url());
  }
  if (const auto after = positiveNumber(std::getenv("ZYVRA_RELAY_UNREACHABLE_SECONDS"))) {
    options.unreachableAfter = std::chrono::seconds(*after);
    options.interval = options.unreachableAfter / 5;
    options.limit = std::min(options.limit, options.unreachableAfter / 2);
  }
  return options;
}

TunnelProblem HelperManager::tunnelProblem() const {
  std::lock_guard lock(mutex_);
  return problem_;
}

void HelperManager::reportProblem(TunnelProblem problem) {
  std::shared_ptr<HelperManagerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    problem_ = problem;
    delegate = delegate_.lock();
  }
  if (delegate) delegate->tunnelProblemDidChange(problem);
}

std::optional<std::string> HelperManager::relayFailureAtStart() {
  const auto& check = options_.relayCheck;
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(mutex_);
    port = relayCheckPort_;
  }
  if (!check.target) return std::nullopt;
  if (!port) {
    log(logger_kit::Level::warning, kRoutine,
        "the configuration has no HTTP proxy port; the relay is not checked");
    return std::nullopt;
  }
  const auto deadline = check.clock() + check.startLimit;
  RelayCheckOutcome outcome;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - check.clock());
    outcome = check.check(*port, *check.target, std::clamp(left, 1ms, check.limit));
    if (outcome.kind == RelayCheckOutcome::Kind::answered) {
      log(logger_kit::Level::info, kRoutine, "the relay answered");
      return std::nullopt;
    }
    log(logger_kit::Level::warning, kRoutine, "relay check failed: " + outcome.reason);
    if (check.clock() + kStartPause >= deadline) return outcome.reason;
    std::this_thread::sleep_for(kStartPause);
  }
}

void HelperManager::startRelayWatch() {
  std::optional<std::uint16_t> port;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    port = relayCheckPort_;
    generation = ++watchGeneration_;
  }
  if (!port || !options_.relayCheck.target) return;
  auto watch = std::make_shared<RelayWatch>(options_.relayCheck.clock(),
                                            options_.relayCheck.unreachableAfter);
  scheduleRelayCheck(generation, *port, std::move(watch));
}

bool HelperManager::relayWatchCurrent(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation == watchGeneration_ && status_ == VPNStatus::on;
}

void HelperManager::scheduleRelayCheck(std::uint64_t generation, std::uint16_t port,
                                       std::shared_ptr<RelayWatch> watch) {
  const auto due = dispatch::now() + options_.relayCheck.interval;
  watchQueue_->asyncAfter(due, [weak = weak_from_this(), generation, port, watch] {
    if (auto self = weak.lock()) self->relayCheckDue(generation, port, watch);
  });
}

void HelperManager::relayCheckDue(std::uint64_t generation, std::uint16_t port,
                                  const std::shared_ptr<RelayWatch>& watch) {
  if (!relayWatchCurrent(generation)) return;
  const auto& check = options_.relayCheck;
  const auto outcome = check.check(port, *check.target, check.limit);
  if (!relayWatchCurrent(generation)) return;
  switch (watch->note(outcome, check.clock())) {
    case RelayWatch::Change::unreachable:
      log(logger_kit::Level::error, kRoutine, "the relay cannot be reached: " + outcome.reason);
      reportProblem(TunnelProblem::relayUnreachable);
      break;
    case RelayWatch::Change::reachable:
      log(logger_kit::Level::info, kRoutine, "the relay answers again");
      reportProblem(TunnelProblem::none);
      break;
    case RelayWatch::Change::coreGone:
      queue_->async([weak = weak_from_this(), generation, reason = outcome.reason] {
        if (auto self = weak.lock()) self->coreWentAway(generation, reason);
      });
      return;
    case RelayWatch::Change::none:
      break;
  }
  scheduleRelayCheck(generation, port, watch);
}

void HelperManager::coreWentAway(std::uint64_t generation, const std::string& reason) {
  if (!relayWatchCurrent(generation)) return;
  log(logger_kit::Level::error, "stopVPN()", "the tunnel core stopped: " + reason);
  setVpnStatus(VPNStatus::disconnecting);
  // The core is gone already; the stop only clears what the daemon still holds of it.
  try {
    (void)stopTarvonic();
  } catch (const std::exception&) {
  }
  bool restored = false;
  try {
    restored = runRestoreDNS();
  } catch (const std::exception&) {
  }
  reportProblem(restored ? TunnelProblem::coreStopped : TunnelProblem::dnsNotRestored);
  setVpnStatus(VPNStatus::off);
}

void HelperManager::helperWentAway() {
  VPNStatus before = VPNStatus::off;
  {
    std::lock_guard lock(mutex_);
    before = status_;
  }
  turnOffUnlessOff();
  if (before != VPNStatus::on && before != VPNStatus::connecting) return;
  reportProblem(TunnelProblem::helperStopped);
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->restoreAfterHelperLoss();
  });
}

void HelperManager::restoreAfterHelperLoss() {
  bool restored = false;
  try {
    restored = runRestoreDNS();
  } catch (const std::exception&) {
  }
  if (restored) {
    log(logger_kit::Level::info, "restoreDNS()", "restore DNS success after the Helper stopped");
    return;
  }
  log(logger_kit::Level::error, "restoreDNS()",
      "restore DNS failed after the Helper stopped; names may not resolve");
  reportProblem(TunnelProblem::dnsNotRestored);
}

}  // namespace zyvra
