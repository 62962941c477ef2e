#include "network/member_info_api.hpp"

#include "config/user_utils.hpp"
#include "entities/ticket_entities.hpp"
#include "global/global_state.hpp"
#include "network/screen_services.hpp"
#include "platform/device_utils.hpp"

namespace appcore::network {
namespace {

Options tokenOptions() { return Options{{{"x-token", config::UserUtils::getToken()}}}; }

// The answer's data as an entity; a body of another shape is the back end's fault and ends the
// call with that error.
template <class Entity>
Entity decode(const NetResponse& response) {
  const Json body = response.data.value_or(Json());
  // The decoder leaves a nested entity of another kind unset; here that is the back end's fault.
  if (body.is_object()) {
    const auto data = body.find("data");
    if (data != body.end() && !data->is_null() && !data->is_object()) {
      throw entities::EntityDecodeError(std::string(Entity::kTypeName) +
                                        ".data: expected an object, found " + data->dump());
    }
  }
  return Entity::fromJson(body);
}

}  // namespace

MemberInfoApi& MemberInfoApi::instance() {
  static MemberInfoApi* const api =
      new MemberInfoApi(NetUrl::baseUrl() + std::string(kSection), NetClient::instance());
  return *api;
}

QCoro::Task<NetResponse> MemberInfoApi::request() {
  Options options = tokenOptions();
  auto idCall = platform::DeviceUtils::getDeviceId();
  std::string deviceCode = co_await std::move(idCall);
  auto call = client_.get(memberInfoUrl(), std::move(options),
                          TextPairs{{"deviceCode", std::move(deviceCode)}});
  NetResponse response = co_await std::move(call);
  co_return response;
}

QCoro::Task<bool> MemberInfoApi::refreshMemberInfo() {
  auto call = request();
  const NetResponse response = co_await std::move(call);
  if (!response.isSuccess()) {
    ScreenServices::current().showToast(response.msg.value_or(""));
    co_return false;
  }
  const auto entity = decode<entities::MemberInfoEntity>(response);
  if (entity.data) updateUserInfo(*entity.data);
  co_return true;
}

QCoro::Task<std::optional<entities::MemberInfoData>> MemberInfoApi::getMemberInfo(
    bool isUpdateUser) {
  auto call = request();
  const NetResponse response = co_await std::move(call);
  if (!response.isSuccess()) {
    ScreenServices::current().showToast(response.msg.value_or(""));
    co_return std::nullopt;
  }
  auto entity = decode<entities::MemberInfoEntity>(response);
  if (isUpdateUser && entity.data) updateUserInfo(*entity.data);
  co_return std::move(entity.data);
}

void MemberInfoApi::updateUserInfo(const entities::MemberInfoData& data) {
  auto& record = config::UserUtils::userModule();
  // An answer without a new token must not cost the user a valid one.
  if (data.newToken && !data.newToken->empty()) {
    record.modifySilently([&](config::UserUtils::Record& held) {
      if (held) held->token = *data.newToken;
    });
  }
  // The record object stays the same, so listeners are told by hand.
  const config::UserUtils::Record current = record.value();
  record.modifySilently([](config::UserUtils::Record& held) { held.reset(); });
  record = current;
  config::UserUtils::updateUserInfoFile();
}

WorkTicketApi& WorkTicketApi::instance() {
  static WorkTicketApi* const api =
      new WorkTicketApi(NetUrl::baseUrl() + std::string(kSection), NetClient::instance());
  return *api;
}

QCoro::Task<void> WorkTicketApi::queryUnread() {
  auto call = client_.get(unreadUrl(), tokenOptions());
  const NetResponse response = co_await std::move(call);
  bool flag = false;
  if (response.isSuccess())
    flag = *decode<entities::WorkTicketUnreadResponseEntity>(response).data->flag;
  global::GlobalState::instance().hasUnreadTicket = flag;
}

std::string BaseClientUserApi::getUserInfoUrl() {
  return NetUrl::baseUrl() + std::string(kSection) + "/getInfo";
}

}  // namespace appcore::network
