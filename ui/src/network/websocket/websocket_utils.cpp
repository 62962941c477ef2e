/*
 * Builds the push channel's address and headers from the signed-in user, hands them to the manager
 * with a receive callback, and reacts to the offline notices that come back. Each received text is
 * reduced to its "code" field; a match with either configured offline code sets the shared sign
 * state to offline, and the first one is also acknowledged. The last function plugs the channel's
 * dispose and two detached reports into the shared services.
 */
#include "network/websocket/websocket_utils.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "config/user_utils.hpp"
#include "global/app_services.hpp"
#include "global/global_state.hpp"
#include "global/logger_manager.hpp"
#include "network/request/api_classes.hpp"
#include "network/request/exception_report.hpp"
#include "platform/device_utils.hpp"
#include "router/detach.hpp"
#include "tools/analytics/event_utils.hpp"

#ifndef APPCORE_WS_OFFLINE_CODE
#error \
    "APPCORE_WS_OFFLINE_CODE, APPCORE_WS_OFFLINE_CODE_2 and APPCORE_WS_ACK_CODE come from the build"
#endif

namespace appcore::network {
namespace {

// A std::exception from the log is swallowed, so a failed log write cannot stop a message from
// being handled.
void log(const std::string& text) {
  try {
    global::LoggerManager::instance().writeOperationLog(text);
  } catch (const std::exception&) {
  }
}

// The decimal text of the message's "code" field (a number or a text); none when the message is
// no JSON object or has no such field. Digits elsewhere (a timestamp, an id) are not a code.
std::optional<std::string> codeOf(const std::string& text) {
  // With exceptions switched off, malformed text parses to a discarded value, which is not an
  // object and so also ends as none.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto code = parsed.find("code");
  if (code == parsed.end()) return std::nullopt;
  // An integer dumps as its plain digits, so {"code":7} and {"code":"7"} both give "7"; 7.0 is a
  // float and gives none.
  if (code->is_number_integer()) return code->dump();
  if (code->is_string()) return code->get<std::string>();
  return std::nullopt;
}

}  // namespace

WebsocketUtils::Codes WebsocketUtils::Codes::defaults() {
  return Codes{APPCORE_WS_OFFLINE_CODE, APPCORE_WS_OFFLINE_CODE_2, APPCORE_WS_ACK_CODE};
}

WebsocketUtils& WebsocketUtils::instance() {
  // Allocated once and not deleted, so the receive callback that captures this stays valid until
  // the process ends.
  static WebsocketUtils* const utils =
      new WebsocketUtils(WebsocketManager::instance(), &NetUrl::baseWsUrl, Codes::defaults());
  return *utils;
}

std::string WebsocketUtils::address(const std::string& base,
                                    const std::optional<entities::UserInfoResponseData>& user,
                                    const std::string& deviceId) {
  const auto number = [&](std::optional<std::int64_t> entities::UserInfoResponseData::*field) {
    return user && (*user).*field ? std::to_string(*((*user).*field)) : std::string("-1");
  };
  const std::string email = user ? user->email.value_or("") : "";
  // Without a user and with device id "d1" the value is "_-1_-1_d1": the email is empty, both
  // numbers are -1.
  const std::string value = email + "_" + number(&entities::UserInfoResponseData::companyID) + "_" +
                            number(&entities::UserInfoResponseData::groupID) + "_" + deviceId;
  return base + "?userIds=" + queryValue(value);
}

TextPairs WebsocketUtils::headers(const std::optional<entities::UserInfoResponseData>& user) {
  return {{"x-token", user ? user->token.value_or("") : ""},
          {"x-user-id", user ? user->uuid.value_or("") : ""}};
}

QCoro::Task<void> WebsocketUtils::connect() {
  auto idCall = platform::DeviceUtils::getDeviceId();
  const std::string deviceId = co_await std::move(idCall);
  // Read after the wait, so the address is built from the record held once the device id is known.
  const auto& user = config::UserUtils::userModule().value();
  manager_.connect(
      address(baseUrl_(), user, deviceId),
      [] { return headers(config::UserUtils::userModule().value()); },
      [this](WsMessage message) { onReceive(message); });
}

void WebsocketUtils::onReceive(const WsMessage& message) {
  if (const auto* bytes = std::get_if<QByteArray>(&message)) {
    log("接收到消息----" + bytes->toStdString());
    return;  // only texts are read
  }
  const std::string& text = std::get<std::string>(message);
  log("接收到消息----" + text);
  auto& state = global::GlobalState::instance();
  // The codes are turned into text because codeOf returns text; a message without a code is none
  // and equals neither.
  const std::string first = std::to_string(codes_.offline);
  const std::string second = std::to_string(codes_.offlineSecond);
  const auto code = codeOf(text);
  const bool firstSeen = code == first;
  const bool secondSeen = code == second;
  if (firstSeen) {
    log("接收到离线" + first);
    log("websocket_发送离线确认code");
    // Sent before the state changes: the sign-out disposes the channel.
    sendMessage("{\"code\":" + std::to_string(codes_.ack) + "}");
    state.signState = global::SignState::offLine();
  }
  if (secondSeen) {
    log("接收到离线" + second);
    state.signState = global::SignState::offLine();
  }
}

void installBackendServices() {
  auto& services = global::AppServices::instance();
  // instance() is called when the lambda runs, so installing the services does not itself create
  // the channel's object.
  services.disposeWebsocket = [] { WebsocketUtils::instance().dispose(); };
  services.setStartAccelerateEvent = [] {
    router::detach(tools::analytics::EventUtils::setStartAccelerateEvent());
  };
  services.reportStartConnectFailed = [](const std::string& content) {
    router::detach(ExceptionReportUtils::report(ExceptionReportType::startConnectFailed, content));
  };
}

}  // namespace appcore::network
