#pragma once

// The back end's areas, one shared instance each holding its base URL, one call per endpoint.
// Every call yields NetClient's NetResponse, except the three that unwrap their answer. The
// ticket and signed-in user areas live beside the member area (member_info_api.hpp).

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entities/connect_config_entities.hpp"
#include "entities/json_convert.hpp"
#include "network/member_info_api.hpp"
#include "network/net_client.hpp"

namespace appcore::network {

// The start-up settings of the calls beside the API origin (NetUrl's): the push channel's
// address ("wss://<API host>/websocket/ws" when empty), the web sign-in page, and the origin
// answering "/cdn-cgi/trace" (the public IP lookup's second source; none when empty).
struct CallSettings {
  std::string websocketUrl;
  std::string webSignInUrl;
  std::string traceOrigin;

  // Once at start-up, next to NetUrl::init; a second call is std::logic_error.
  static void init(CallSettings settings);
  // Empty settings before init.
  static const CallSettings& current();
};

// A query value as the back end reads it (QueryRule::backEnd).
std::string queryValue(std::string_view value);

// The time-outs of the calls that set their own; tests shrink them all by one factor.
struct ApiTimeouts {
  static constexpr std::chrono::milliseconds kLogout{15'000};
  static constexpr std::chrono::milliseconds kTicket{60'000};
  static std::chrono::milliseconds scaled(std::chrono::milliseconds value);
  static void setScale(double factor);
};

// Sign-up, sign-in and tokens; no "x-token".
class BaseApi {
 public:
  static constexpr std::string_view kSection = "/base";
  static BaseApi& instance();
  BaseApi(std::string base, NetClient& client) : base_(std::move(base)), client_(client) {}

  // The password comes encrypted.
  QCoro::Task<NetResponse> signUp(std::string email, std::string password, std::string verifyCode);
  QCoro::Task<NetResponse> sendSignUpCode(std::string email);
  QCoro::Task<NetResponse> signIn(std::string email, std::string password);
  // The base token exchanged for this device's token.
  QCoro::Task<NetResponse> getLogicToken(std::string token, std::string flag);
  QCoro::Task<NetResponse> logout();

 private:
  std::string base_;
  NetClient& client_;
};

// Devices signed out with the base token, and the forgotten password; no "x-token".
class ClientUserApi {
 public:
  static constexpr std::string_view kSection = "/base/clientUser";
  static ClientUserApi& instance();
  ClientUserApi(std::string base, NetClient& client) : base_(std::move(base)), client_(client) {}

  QCoro::Task<NetResponse> removeDeviceWithBaseToken(std::string token, std::string flag,
                                                     std::vector<std::int64_t> deviceIds);
  // The plain password, encrypted here.
  QCoro::Task<NetResponse> forgetPassword(std::string email, std::string password,
                                          std::string code);
  QCoro::Task<NetResponse> sendForgetPwdCode(std::string email);

 private:
  std::string base_;
  NetClient& client_;
};

class DeviceApi {
 public:
  static constexpr std::string_view kSection = "/device";
  static DeviceApi& instance();
  DeviceApi(std::string base, NetClient& client) : base_(std::move(base)), client_(client) {}

  QCoro::Task<NetResponse> getDeviceList();

 private:
  std::string base_;
  NetClient& client_;
};

class ReportApi {
 public:
  static constexpr std::string_view kSection = "/report";
  static ReportApi& instance();
  ReportApi(std::string base, NetClient& client) : base_(std::move(base)), client_(client) {}

  // Builds the log archive under `logName`, uploads it with its MD5, and deletes it whatever
  // the outcome.
  QCoro::Task<NetResponse> reportLogs(std::string logName);
  QCoro::Task<NetResponse> feedback(std::string reportEmail, std::string problem,
                                    std::string logTag);

 private:
  std::string base_;
  NetClient& client_;
};

class GroupRuleApi {
 public:
  static constexpr std::string_view kSection = "/groupRule";
  static GroupRuleApi& instance();
  GroupRuleApi(std::string base, NetClient& client) : base_(std::move(base)), client_(client) {}

  // The rules, or none after a toast ("networkDataIsNull" for a success without data, else the
  // answer's msg).
  QCoro::Task<std::optional<entities::GroupRuleResponseData>> getRuleListAsync(std::string country);

 private:
  std::string base_;
  NetClient& client_;
};

class PickUpPointApi {
 public:
  static constexpr std::string_view kSection = "/pickUpPoint";
  static PickUpPointApi& instance();
  PickUpPointApi(std::string base, NetClient& client) : base_(std::move(base)), client_(client) {}

  QCoro::Task<std::optional<entities::PickUpPointConfigResponseData>> getPickUpPointConfigAsync(
      std::string country);

 private:
  std::string base_;
  NetClient& client_;
};

struct JsonListConvert {
  // Every element as a non-null T, or an empty list (and one debug line) when any is not.
  template <class T>
  static std::vector<T> convertListNotNull(const std::vector<entities::Json>& values);
};

template <class T>
std::vector<T> JsonListConvert::convertListNotNull(const std::vector<entities::Json>& values) {
  std::vector<T> converted;
  converted.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::optional<T> element;
    std::string error = "null at " + std::to_string(i);
    try {
      if (!values[i].is_null()) element = entities::jsonConvert()._asT<T>(values[i]);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    if (!element) {
      entities::debugPrint("asT<" + entities::typeName<T>() + "> " + error + " " +
                           entities::currentStackTrace());
      return {};
    }
    converted.push_back(std::move(*element));
  }
  return converted;
}

}  // namespace appcore::network
