/*
 * Builds named usage events and hands them to FirebaseUtils::setEvent for storage. Most events go
 * through send(), which awaits baseMap() and appends the event's own pairs; the device info event
 * also awaits the client version, so it assembles its list itself. Both paths catch
 * std::exception, so a failed host call ends in a log line and not in the caller. The sysfs folder
 * and the client version source are function-local statics that later events share and the two
 * setters replace.
 */
#include "tools/analytics/event_utils.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <QCoreApplication>
#include <iostream>

#include "config/user_utils.hpp"
#include "platform/device_utils.hpp"
#include "tools/analytics/connectivity.hpp"

namespace appcore::tools::analytics {
namespace {

std::string& sysClassNet() {
  static std::string folder = "/sys/class/net";
  return folder;
}

// With the OS text "Linux_12", application "app" and version "1.0" this gives "Linux_12/app_1.0".
QCoro::Task<std::string> defaultClientVersion() {
  auto call = platform::DeviceUtils::getDeviceOs();
  std::string os = co_await std::move(call);
  co_return os + "/" + QCoreApplication::applicationName().toStdString() + "_" +
      QCoreApplication::applicationVersion().toStdString();
}

EventUtils::ClientVersionSource& clientVersionSource() {
  static EventUtils::ClientVersionSource source = defaultClientVersion;
  return source;
}

// Base parameters, then `extra`; the event is lost when any of it fails.
QCoro::Task<void> send(std::string name, EventParameters extra) {
  // The try block spans the co_await because a failed host call is rethrown there. `name` and
  // `extra` are taken by value so that they live in the coroutine's frame while it is suspended.
  try {
    auto base = EventUtils::baseMap();
    EventParameters parameters = co_await std::move(base);
    parameters.insert(parameters.end(), extra.begin(), extra.end());
    FirebaseUtils::setEvent(name, parameters);
  } catch (const std::exception& error) {
    std::clog << "events: " << name << " dropped: " << error.what() << "\n";
  }
}

// Both the start and the stop event carry this list; "success" is a constant here, not a measured
// outcome.
const EventParameters kAccelerate = {{"mode", "smart"}, {"success", "true"}};

}  // namespace

std::string EventUtils::formatTimestamp(std::chrono::system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  // Rounds down, also before 1970, so that the fraction below is never negative: one microsecond
  // before the epoch is second 23:59:59 with fraction 999999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // `%` keeps the sign of a negative count, so -1 becomes -1 + 1'000'000 = 999'999; for positive
  // counts the addition cancels out.
  const long long fraction = ((micros % 1'000'000) + 1'000'000) % 1'000'000;
  const std::string stamp = fmt::format("{:%Y-%m-%d %H:%M:%S}", seconds);
  if (fraction % 1000 == 0) return fmt::format("{}.{:03}Z", stamp, fraction / 1000);
  return fmt::format("{}.{:06}Z", stamp, fraction);
}

QCoro::Task<EventParameters> EventUtils::baseMap() {
  EventParameters map;
  // Taken before the host calls, so their delay does not shift the event's time.
  map.emplace_back("timestamp", formatTimestamp(std::chrono::system_clock::now()));
  // The reference is last used before the first co_await, so a sign-in or sign-out during the wait
  // cannot affect it. A missing record, a missing email and an empty one all become "unknown".
  const auto& record = config::UserUtils::userModule().value();
  map.emplace_back("email",
                   record && record->email && !record->email->empty() ? *record->email : "unknown");
  auto idCall = platform::DeviceUtils::getDeviceId();
  std::string deviceCode = co_await std::move(idCall);
  map.emplace_back("deviceCode", std::move(deviceCode));
  auto osCall = platform::DeviceUtils::getDeviceOs();
  std::string deviceOs = co_await std::move(osCall);
  map.emplace_back("deviceOs", std::move(deviceOs));
  co_return map;
}

QCoro::Task<void> EventUtils::setAppLaunchEvent() { return send("app_launch", {}); }

QCoro::Task<void> EventUtils::setNetworkErrorEvent(std::string url, std::string parameters,
                                                   std::string response) {
  // The connectivity is read when the event is raised.
  EventParameters extra = {{"url", std::move(url)},
                           {"parameters", std::move(parameters)},
                           {"response", std::move(response)},
                           {"network_environment", connectivityNames(sysClassNet())}};
  return send("network_error", std::move(extra));
}

QCoro::Task<void> EventUtils::setSignUpEvent() { return send("user_register", {}); }
QCoro::Task<void> EventUtils::setSignInEvent() { return send("user_sign_in", {}); }
QCoro::Task<void> EventUtils::setSignOutEvent() { return send("user_sign_out", {}); }
QCoro::Task<void> EventUtils::setStartAccelerateEvent() {
  return send("start_accelerate", kAccelerate);
}
QCoro::Task<void> EventUtils::setStopAccelerateEvent() {
  return send("stop_accelerate", kAccelerate);
}

QCoro::Task<void> EventUtils::setDeviceInfoEvent(std::string ip, std::string countryCode) {
  try {
    auto base = baseMap();
    EventParameters parameters = co_await std::move(base);
    // The source is asked anew for each event, and its failure drops the event just as one in
    // baseMap() does.
    auto versionCall = clientVersionSource()();
    std::string clientVersion = co_await std::move(versionCall);
    parameters.emplace_back("app_version", QCoreApplication::applicationVersion().toStdString());
    parameters.emplace_back("sys_version", std::move(clientVersion));
    parameters.emplace_back("ip", std::move(ip));
    parameters.emplace_back("country_code", std::move(countryCode));
    parameters.emplace_back("network", connectivityNames(sysClassNet()));
    FirebaseUtils::setEvent("device_info", parameters);
  } catch (const std::exception& error) {
    std::clog << "events: device_info dropped: " << error.what() << "\n";
  }
}

void EventUtils::setClientVersionSource(ClientVersionSource source) {
  // An empty function restores the default, so the stored source can be called without a check.
  clientVersionSource() = source ? std::move(source) : ClientVersionSource(defaultClientVersion);
}

void EventUtils::setSysClassNet(std::string folder) { sysClassNet() = std::move(folder); }

}  // namespace appcore::tools::analytics
