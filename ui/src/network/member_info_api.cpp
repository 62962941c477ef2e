#include "network/member_info_api.hpp"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <exception>
#include <memory>

#include "config/user_utils.hpp"
#include "entities/ticket_entities.hpp"
#include "global/global_state.hpp"
#include "network/screen_services.hpp"
#include "network/token_gate.hpp"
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

QCoro::Task<MemberInfoApi::Fetched> MemberInfoApi::fetch(bool isUpdateUser) {
  auto idCall = platform::DeviceUtils::getDeviceId();
  std::string deviceCode = co_await std::move(idCall);
  // The answer renews the token: the gate is held until the new one is applied, and the token
  // is read only once the gate is ours.
  auto taking = TokenGate::instance().take();
  const TokenGate::Pass pass = co_await std::move(taking);
  Options options = tokenOptions();
  options.holdsTokenGate = true;
  auto call = client_.get(memberInfoUrl(), std::move(options),
                          TextPairs{{"deviceCode", std::move(deviceCode)}});
  const NetResponse response = co_await std::move(call);
  if (!response.isSuccess()) {
    ScreenServices::current().showToast(response.msg.value_or(""));
    co_return Fetched{};
  }
  auto entity = decode<entities::MemberInfoEntity>(response);
  if (isUpdateUser && entity.data) updateUserInfo(*entity.data);
  co_return Fetched{true, std::move(entity.data)};
}

QCoro::Task<bool> MemberInfoApi::refreshMemberInfo() {
  if (refreshing_) {
    // Joins the refresh in flight: a second request would carry the token the first replaces.
    const QFuture<bool> flight = *refreshing_;
    auto waiting = qCoro(flight).waitForFinished();
    co_await std::move(waiting);
    co_return flight.resultCount() > 0 && flight.result();
  }
  QPromise<bool> promise;
  promise.start();
  refreshing_ = promise.future();
  bool fetched = false;
  std::exception_ptr failure;
  try {
    auto call = fetch(true);
    fetched = (co_await std::move(call)).ok;
  } catch (...) {
    failure = std::current_exception();
  }
  refreshing_.reset();
  promise.addResult(fetched);
  promise.finish();
  if (failure) std::rethrow_exception(failure);
  co_return fetched;
}

QCoro::Task<std::optional<entities::MemberInfoData>> MemberInfoApi::getMemberInfo(
    bool isUpdateUser) {
  auto call = fetch(isUpdateUser);
  Fetched fetched = co_await std::move(call);
  co_return std::move(fetched.data);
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
