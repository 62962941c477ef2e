/*
 * Sends the connect flow's requests through NetClient and reduces the answers to a bool or an
 * optional. HomeLogic takes the country code from getIpInfoAsync() and passes it to the
 * configuration and rule calls, whose answers go through unwrap(). Those two and the region check
 * toast their own failures, so callers just stop; a failed address lookup returns none without a
 * toast.
 */
#include "page/home/connect_api.hpp"

#include "config/user_utils.hpp"
#include "network/member_info_api.hpp"
#include "network/screen_services.hpp"

namespace appcore::page {
namespace {

// Reads the token anew for each request, so a call made after a new sign-in carries the new token.
network::Options tokenOptions() {
  return network::Options{{{"x-token", config::UserUtils::getToken()}}};
}

void toast(const std::string& text) { network::ScreenServices::current().showToast(text); }

// The answer's "data" member as an entity, or none (the toast "networkDataIsNull").
template <class Entity>
auto unwrap(const network::NetResponse& answer) -> decltype(Entity{}.data) {
  // A refused answer, or one whose data is not an object, toasts the service's msg, or an empty
  // text when there is none. "networkDataIsNull" is kept for an object that cannot be parsed or
  // has no inner data.
  if (!answer.isSuccess() || !answer.data || !answer.data->is_object()) {
    toast(answer.msg.value_or(""));
    return std::nullopt;
  }
  try {
    auto entity = Entity::fromJson(*answer.data);
    if (!entity.data) {
      toast(network::tr("networkDataIsNull"));
      return std::nullopt;
    }
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // entity data would be copied.
    return std::move(entity.data);
  } catch (const std::exception&) {
    toast(network::tr("networkDataIsNull"));
    return std::nullopt;
  }
}

}  // namespace

NetConnectApi& NetConnectApi::instance() {
  // Created on first use and never deleted, so references to it, such as the one HomeLogic holds,
  // stay valid until the process ends.
  static NetConnectApi* const api =
      new NetConnectApi(network::NetUrl::settings().apiOrigin, network::NetUrl::baseUrl(),
                        network::NetClient::instance());
  return *api;
}

QCoro::Task<bool> NetConnectApi::refreshMemberInfo() {
  auto call = network::MemberInfoApi::instance().refreshMemberInfo();
  co_return co_await std::move(call);
}

QCoro::Task<bool> NetConnectApi::checkRegionalAvailability() {
  auto call = client_.get(apiBase_ + "/clientUser/regionalRestrict/check", tokenOptions());
  const auto answer = co_await std::move(call);
  if (answer.isSuccess()) co_return true;
  toast(answer.msg.value_or(""));
  co_return false;
}

QCoro::Task<std::optional<IpInfo>> NetConnectApi::getIpInfoAsync() {
  // Goes to the bare origin instead of the API path, and sends an empty token rather than the
  // user's.
  auto call = client_.get(origin_ + "/getIpInfo", network::Options{{{"x-token", ""}}});
  const auto answer = co_await std::move(call);
  if (!answer.isSuccess() || !answer.data || !answer.data->is_object()) {
    co_return std::optional<IpInfo>{};
  }
  const auto& body = *answer.data;
  const auto ip = body.find("request");
  const auto country = body.find("country_code");
  // Both types are checked first because get<std::string>() throws on a value that is not a
  // string. One missing field makes the whole lookup none.
  if (ip == body.end() || !ip->is_string() || country == body.end() || !country->is_string()) {
    co_return std::optional<IpInfo>{};
  }
  co_return IpInfo{ip->get<std::string>(), country->get<std::string>()};
}

QCoro::Task<std::optional<entities::PickUpPointConfigResponseData>>
NetConnectApi::getPickUpPointConfigAsync(std::string country) {
  // The country is taken by value and moved into the query, so the request does not depend on the
  // caller's string.
  auto call = client_.get(apiBase_ + "/pickUpPoint/config", tokenOptions(),
                          network::TextPairs{{"country", std::move(country)}});
  const auto answer = co_await std::move(call);
  co_return unwrap<entities::PickUpPointConfigResponseEntity>(answer);
}

QCoro::Task<std::optional<entities::GroupRuleResponseData>> NetConnectApi::getRuleListAsync(
    std::string country) {
  auto call = client_.get(apiBase_ + "/groupRule/get", tokenOptions(),
                          network::TextPairs{{"country", std::move(country)}});
  const auto answer = co_await std::move(call);
  co_return unwrap<entities::GroupRuleResponseEntity>(answer);
}

}  // namespace appcore::page
