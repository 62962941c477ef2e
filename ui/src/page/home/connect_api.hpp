#pragma once

// The back-end calls of the connect flow. The back end's API classes for the region check, the
// public IP and a country's configuration and rules are not in the library yet, so the flow calls
// them through this seam; NetConnectApi sends them through NetClient as the service expects.

#include <QCoroTask>
#include <optional>
#include <string>

#include "entities/connect_config_entities.hpp"
#include "network/net_client.hpp"

namespace appcore::page {

struct IpInfo {
  std::string outIp;
  std::string countryCode;
};

class ConnectApi {
 public:
  virtual ~ConnectApi() = default;
  // False (the back end's msg toasted) when the member information could not be refreshed.
  virtual QCoro::Task<bool> refreshMemberInfo() = 0;
  // False (msg toasted) unless the service may be used from here.
  virtual QCoro::Task<bool> checkRegionalAvailability() = 0;
  virtual QCoro::Task<std::optional<IpInfo>> getIpInfoAsync() = 0;
  // None (a toast shown) when the call fails or the answer has no data.
  virtual QCoro::Task<std::optional<entities::PickUpPointConfigResponseData>>
  getPickUpPointConfigAsync(std::string country) = 0;
  virtual QCoro::Task<std::optional<entities::GroupRuleResponseData>> getRuleListAsync(
      std::string country) = 0;
};

class NetConnectApi : public ConnectApi {
 public:
  static NetConnectApi& instance();
  // `origin` is the service's origin, `apiBase` the origin with the API path.
  NetConnectApi(std::string origin, std::string apiBase, network::NetClient& client)
      : origin_(std::move(origin)), apiBase_(std::move(apiBase)), client_(client) {}

  QCoro::Task<bool> refreshMemberInfo() override;
  QCoro::Task<bool> checkRegionalAvailability() override;
  QCoro::Task<std::optional<IpInfo>> getIpInfoAsync() override;
  QCoro::Task<std::optional<entities::PickUpPointConfigResponseData>> getPickUpPointConfigAsync(
      std::string country) override;
  QCoro::Task<std::optional<entities::GroupRuleResponseData>> getRuleListAsync(
      std::string country) override;

 private:
  std::string origin_;
  std::string apiBase_;
  network::NetClient& client_;
};

}  // namespace appcore::page
