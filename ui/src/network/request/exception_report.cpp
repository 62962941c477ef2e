/*
 * Gathers the machine's state around a failure and posts it as a checkpoint.
 * ExceptionReportUtils::report drives the work: it has contentText render the reason, network
 * interfaces, country and cached IP data as JSON text, adds device and user fields, and sends the
 * whole through ExceptionReportApi. Missing values mostly become "unknown" so that a report still
 * goes out, while an exception during gathering or sending drops it with a log line.
 */
#include "network/request/exception_report.hpp"

#include <QLocale>
#include <QUuid>
#include <chrono>
#include <iostream>

#include "components/utils/device_info.hpp"
#include "components/utils/utils.hpp"
#include "config/user_utils.hpp"
#include "network/request/ip_info_api.hpp"
#include "platform/device_utils.hpp"
#include "platform/platform_native_utils.hpp"

namespace appcore::network {
namespace {

constexpr std::string_view kUnknown = "unknown";

// A comma goes in only once text is non-empty, so {"en0","en1"} gives "en0,en1" and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ",";
    text += name;
  }
  return text;
}

// The SIM's country where there is one, else the system locale's territory.
QCoro::Task<std::string> countryCode() {
  // A SIM lookup that throws, finds nothing or gives an empty string falls through to the locale,
  // so a machine without a SIM still reports a country.
  std::optional<std::string> sim;
  try {
    auto simCall = utils::NetworkUtils::getSimCountryCode();
    sim = co_await std::move(simCall);
  } catch (const std::exception&) {
    sim.reset();
  }
  if (sim && !sim->empty()) co_return *sim;
  const auto territory = QLocale::system().territory();
  // A locale without a territory is caught here, and a territory without a code is caught below;
  // both give "unknown".
  if (territory == QLocale::AnyTerritory) co_return std::string(kUnknown);
  const std::string code = QLocale::territoryToCode(territory).toStdString();
  co_return code.empty() ? std::string(kUnknown) : code;
}

}  // namespace

// The switch has no default, so compilers can warn when a new enumerator lacks a text. The final
// return covers values outside the enumeration.
std::string_view typeText(ExceptionReportType type) {
  switch (type) {
    case ExceptionReportType::startConnectFailed:
      return "start_connect_failed";
    case ExceptionReportType::getIpInfoFailed:
      return "get_ip_info_failed";
    case ExceptionReportType::ticketSubmitFailed:
      return "ticket_submit_failed";
  }
  return "unknown";
}

ChannelErrorReason ChannelErrorReason::from(const platform::ChannelError& error) {
  ChannelErrorReason reason{error.code(), error.message(), std::nullopt};
  // Null details stay unset, so reasonText later prints "null" for them.
  if (!error.details().isNull()) reason.details = zyvra::method_channel::describe(error.details());
  return reason;
}

// Tests the alternatives in turn, and the empty one falls through to "unknown". A channel error
// with code "E1", message "lost" and no details gives "E1 lost null".
std::string reasonText(const ExceptionReason& reason) {
  if (std::holds_alternative<std::string>(reason)) return std::get<std::string>(reason);
  if (const auto* channel = std::get_if<ChannelErrorReason>(&reason)) {
    return channel->code + " " + channel->message.value_or("null") + " " +
           channel->details.value_or("null");
  }
  if (const auto* response = std::get_if<NetResponse>(&reason)) {
    return response->code.value_or("null") + " " + response->msg.value_or("null");
  }
  return std::string(kUnknown);
}

ExceptionReportApi& ExceptionReportApi::instance() {
  static ExceptionReportApi* const api =
      new ExceptionReportApi(NetUrl::baseUrl() + std::string(kSection), NetClient::instance());
  return *api;
}

QCoro::Task<NetResponse> ExceptionReportApi::report(entities::ExceptionReportRequestEntity body) {
  Options options{{{"x-token", config::UserUtils::getToken()}}};
  auto call = client_.post(base_ + "/checkPoint", body.toJson(), std::move(options));
  NetResponse response = co_await std::move(call);
  co_return response;
}

// The interface list is awaited first and unguarded, so its failure ends the text before any other
// work. The timestamp is taken after that wait, in milliseconds since the epoch.
QCoro::Task<std::string> ExceptionReportUtils::contentText(ExceptionReason reason) {
  auto interfacesCall = platform::PlatformNativeUtils::getNetworkInterfaceList();
  const std::vector<std::string> interfaces = co_await std::move(interfacesCall);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto countryCall = countryCode();
  std::string country = co_await std::move(countryCall);
  // Reads only the stored copy. A fresh lookup here could fail and start another report, since
  // failed lookups are themselves reported.
  const auto cached = IpInfoAPi::getLocalIpInfo();
  entities::Json content = entities::Json::object();
  content["timestamp"] = std::to_string(millis);
  content["reason"] = reasonText(reason);
  content["currentInterface"] = joined(interfaces);
  content["countryCode"] = country;
  content["ipInfoAddress"] = cached ? cached->outIp : std::string(kUnknown);
  content["ipInfoCountryCode"] = cached ? cached->countryCode : std::string(kUnknown);
  co_return content.dump();
}

// A non-null api is borrowed and must outlive the task, because it is used only after several
// awaits. Exceptions derived from std::exception end here, so a detached report cannot disturb its
// starter.
QCoro::Task<void> ExceptionReportUtils::report(ExceptionReportType type, ExceptionReason reason,
                                               ExceptionReportApi* api) {
  try {
    entities::ExceptionReportExceptionEntity exception;
    exception.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    exception.type = std::string(typeText(type));
    // The structured content stays empty; the gathered data travels as text in contentStr.
    exception.content = entities::JsonMap{};
    auto contentCall = contentText(std::move(reason));
    exception.contentStr = co_await std::move(contentCall);

    entities::ExceptionReportRequestEntity body;
    auto idCall = platform::DeviceUtils::getDeviceId();
    body.deviceCode = co_await std::move(idCall);
    auto nameCall = platform::DeviceUtils::getDeviceName();
    body.deviceName = co_await std::move(nameCall);
    auto osCall = platform::DeviceUtils::getDeviceOs();
    body.deviceOs = co_await std::move(osCall);
    body.deviceType = "mac";
    body.deviceVersion = utils::Utils::getAppVersionName();
    // The reference is taken after the last device await and used at once, so no suspension lies
    // between reading the record and copying the email.
    const auto& record = config::UserUtils::userModule().value();
    body.username =
        record && record->email && !record->email->empty() ? *record->email : std::string(kUnknown);
    body.exception = std::move(exception);
    auto send = (api ? *api : ExceptionReportApi::instance()).report(std::move(body));
    co_await std::move(send);  // nobody reads the answer
  } catch (const std::exception& error) {
    std::clog << "exception report dropped: " << error.what() << "\n";
  }
}

}  // namespace appcore::network
