/*
 * Builds a lookup table from an entity's type name to a function that decodes a JSON object into
 * that entity. The constructor fills the table through add, and find reads it later without
 * changing it. The decoded entity comes back inside std::any, so a caller that picks the decoder
 * by name must still use the exact C++ type to take the value out.
 */
#include "entities/account_entities.hpp"
#include "entities/app_entities.hpp"
#include "entities/connect_config_entities.hpp"
#include "entities/json_convert.hpp"
#include "entities/location_entities.hpp"
#include "entities/request_entities.hpp"
#include "entities/ticket_entities.hpp"

namespace appcore::entities {

template <class E>
void JsonConvertClassCollection::add() {
  // The lambda captures nothing and has E fixed at compile time, so entities of different types
  // share one decoder signature. std::any needs E to be copyable. On a standard map emplace leaves
  // an existing entry alone, so of two entities with the same kTypeName the first one added would
  // stay.
  decoders_.emplace(E::kTypeName,
                    [](const Json& object) -> std::any { return E::fromJson(object); });
}

JsonConvertClassCollection::JsonConvertClassCollection() {
  // A nested entity gets its own entry beside the answer that holds it, so it can be decoded by
  // name separately. The order has no effect as long as the names differ. A new entity is found by
  // name after a line for it is added here.
  add<AddFavoriteRequestEntity>();
  add<BaseResponseEntity>();
  add<ConnectConfigEntity>();
  add<ConnectConfigProxies>();
  add<ConnectConfigProxiesSmux>();
  add<ConnectConfigDns>();
  add<ConnectConfigTun>();
  add<DeviceListResponseEntity>();
  add<DeviceListResponseData>();
  add<DropOffPointSpeedRequestEntity>();
  add<DropOffPointSpeedResponseEntity>();
  add<DropOffPointSpeedResponseUpstream>();
  add<DropOffPointsResponseEntity>();
  add<DropOffPointsResponseArray>();
  add<DropOffPointsResponseArrayIpInfo>();
  add<EncryptionResponseEntity>();
  add<EncryptionResponseData>();
  add<ExceptionReportExceptionEntity>();
  add<ExceptionReportRequestEntity>();
  add<FavoriteLocationsResponseEntity>();
  add<FavoriteLocationsResponseData>();
  add<FeedbackRequestEntity>();
  add<ForgetPasswordRequestEntity>();
  add<GetTokenRequestEntity>();
  add<GetTokenResponseEntity>();
  add<GetTokenResponseData>();
  add<GroupRuleResponseEntity>();
  add<GroupRuleResponseData>();
  add<InitPasswordRequestEntity>();
  add<IpInfoResponseEntity>();
  add<LogEntity>();
  add<LogoutRequestEntity>();
  add<MemberInfoEntity>();
  add<MemberInfoData>();
  add<ModifyPasswordRequestEntity>();
  add<OfflineEntity>();
  add<OfflineData>();
  add<PickUpPointConfigResponseEntity>();
  add<PickUpPointConfigResponseData>();
  add<PickUpPointConfigResponseDataProxies>();
  add<PickUpPointConfigResponseDataProxiesSmux>();
  add<PickUpPointConfigResponseDataTun>();
  add<PickUpPointConfigResponseDataDns>();
  add<PickUpPointConfigResponseDataSpeedTestConfig>();
  add<PickUpPointListResponseEntity>();
  add<PickUpPointListResponseData>();
  add<PickUpPointListResponseDataIpInfo>();
  add<RemoveDeviceRequestEntity>();
  add<SignInRequestEntity>();
  add<SignInResponseEntity>();
  add<SignInResponseData>();
  add<SignInV2ResponseEntity>();
  add<SignInV2ResponseEntityData>();
  add<SendEmailCodeEntity>();
  add<SignUpRequestEntity>();
  add<UserInfoResponseEntity>();
  add<UserInfoResponseData>();
  add<CheckVersionResponseEntity>();
  add<CheckVersionResponseData>();
  add<WorkTicketDetailsResponseEntity>();
  add<WorkTicketDetailsResponseData>();
  add<WorkTicketListResponseEntity>();
  add<WorkTicketListResponseData>();
  add<WorkTicketUnreadResponseEntity>();
  add<WorkTicketUnreadResponseData>();
}

JsonConvertClassCollection::Decoder JsonConvertClassCollection::find(std::string_view name) const {
  auto it = decoders_.find(name);
  // An unknown name yields an empty decoder instead of an exception, so the caller must test the
  // result before calling it.
  return it == decoders_.end() ? nullptr : it->second;
}

}  // namespace appcore::entities
