/*
 * Describes the JSON objects of the sign-in and account calls, one struct for each object. A
 * struct gives its name in kTypeName, holds one member for each key, and pairs keys with members
 * in kFields. It passes itself to the Entity base as template argument, which lets shared code
 * work on the concrete type; callers then use toJson and fromJson. The answers with a payload
 * carry it in data, beside code, msg and success. A new key needs both a member and an entry in
 * kFields.
 */
#pragma once

// Entities of the account: the signed-in user, member information, sign-in and tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "entities/entity.hpp"

namespace appcore::entities {

// Body of an error answer; its code drives the special-code handling of the HTTP client.
struct BaseResponseEntity : Entity<BaseResponseEntity> {
  static constexpr std::string_view kTypeName = "BaseResponseEntity";

  // A Required member is built with the struct's name and its JSON key. The key is written a
  // second time in kFields, so a change has to be made in both places.
  Required<std::string> code{kTypeName, "code"};
  Required<std::string> msg{kTypeName, "msg"};
  Required<bool> success{kTypeName, "success"};

  // The table has to stay below the members: the initializer of a static member inside a class
  // sees only what is declared above it.
  static constexpr std::tuple kFields{
      Field{"code", &BaseResponseEntity::code},
      Field{"msg", &BaseResponseEntity::msg},
      Field{"success", &BaseResponseEntity::success},
  };
};

// The signed-in user; its encoded object is what the user file holds.
struct UserInfoResponseData : Entity<UserInfoResponseData> {
  static constexpr std::string_view kTypeName = "UserInfoResponseData";

  // Every member is optional, so a record can be held with just a few of them set, and a reader
  // has to test a member before using its value.
  std::optional<std::int64_t> id;
  std::optional<std::string> platform;
  std::optional<std::string> queryPlatform;
  std::optional<std::string> pickUpDomain;
  std::optional<std::string> routerName;
  std::optional<std::string> uuid;
  std::optional<std::string> email;
  std::optional<std::int64_t> groupID;
  std::optional<std::string> groupName;
  std::optional<std::int64_t> companyID;
  std::optional<std::string> companyName;
  // UserUtils::hasPassword reads unset as false, so an answer without this key counts as a user
  // with a password.
  std::optional<bool> pwdIsNull;
  std::optional<bool> isToB;
  // This is the token that UserUtils::getToken returns and refreshToken replaces. A stored record
  // in which it is unset or empty is refused at loading, which means no signed-in user.
  std::optional<std::string> token;
  // getToken reads token alone, so setting this member or baseToken does not change the token it
  // returns.
  std::optional<std::string> newToken;
  std::optional<std::string> baseToken;
  std::optional<std::string> loginType;

  // The user file is written and read through these keys, so they are a storage format too. If
  // "token" were renamed, a file stored earlier would load without a token and checkUserLogin
  // would report no user. The first key is "ID" in capitals, unlike the member's name.
  static constexpr std::tuple kFields{
      Field{"ID", &UserInfoResponseData::id},
      Field{"platform", &UserInfoResponseData::platform},
      Field{"queryPlatform", &UserInfoResponseData::queryPlatform},
      Field{"pickUpDomain", &UserInfoResponseData::pickUpDomain},
      Field{"routerName", &UserInfoResponseData::routerName},
      Field{"uuid", &UserInfoResponseData::uuid},
      Field{"email", &UserInfoResponseData::email},
      Field{"groupID", &UserInfoResponseData::groupID},
      Field{"groupName", &UserInfoResponseData::groupName},
      Field{"companyID", &UserInfoResponseData::companyID},
      Field{"companyName", &UserInfoResponseData::companyName},
      Field{"pwdIsNull", &UserInfoResponseData::pwdIsNull},
      Field{"isToB", &UserInfoResponseData::isToB},
      Field{"token", &UserInfoResponseData::token},
      Field{"newToken", &UserInfoResponseData::newToken},
      Field{"baseToken", &UserInfoResponseData::baseToken},
      Field{"loginType", &UserInfoResponseData::loginType},
  };
};

// Answer of GET "/clientUser/getInfo".
struct UserInfoResponseEntity : Entity<UserInfoResponseEntity> {
  static constexpr std::string_view kTypeName = "UserInfoResponseEntity";

  std::optional<std::string> code;
  std::optional<std::string> msg;
  std::optional<std::string> requestId;
  std::optional<bool> success;
  // The payload is optional inside an answer whose parts are optional too: a reader has to test
  // data first and then the member wanted within it.
  std::optional<UserInfoResponseData> data;

  static constexpr std::tuple kFields{
      Field{"code", &UserInfoResponseEntity::code},
      Field{"msg", &UserInfoResponseEntity::msg},
      Field{"requestId", &UserInfoResponseEntity::requestId},
      Field{"success", &UserInfoResponseEntity::success},
      Field{"data", &UserInfoResponseEntity::data},
  };
};

// Member information; "newToken" replaces the user's token.
struct MemberInfoData : Entity<MemberInfoData> {
  static constexpr std::string_view kTypeName = "MemberInfoData";

  // Unset means that the answer brought no replacement, so a reader has to test it before changing
  // the token held.
  std::optional<std::string> newToken;
  std::optional<std::string> googleSub;
  std::optional<std::string> appleSub;
  std::optional<std::string> paypalSub;

  static constexpr std::tuple kFields{
      Field{"newToken", &MemberInfoData::newToken},
      Field{"googleSub", &MemberInfoData::googleSub},
      Field{"appleSub", &MemberInfoData::appleSub},
      Field{"paypalSub", &MemberInfoData::paypalSub},
  };
};

// Answer of GET "/member/getInfo".
struct MemberInfoEntity : Entity<MemberInfoEntity> {
  static constexpr std::string_view kTypeName = "MemberInfoEntity";

  std::optional<std::string> code;
  // std::optional stores its value in place and needs the complete type, which is why
  // MemberInfoData is defined above this struct. The other payloads in this header come before
  // their answers for the same reason.
  std::optional<MemberInfoData> data;
  std::optional<std::string> msg;
  std::optional<bool> success;

  static constexpr std::tuple kFields{
      Field{"code", &MemberInfoEntity::code},
      Field{"data", &MemberInfoEntity::data},
      Field{"msg", &MemberInfoEntity::msg},
      Field{"success", &MemberInfoEntity::success},
  };
};

// The base token that the sign-in exchanges for a per-device token.
struct SignInV2ResponseEntityData : Entity<SignInV2ResponseEntityData> {
  static constexpr std::string_view kTypeName = "SignInV2ResponseEntityData";

  // UserInfoResponseData has a baseToken key as well, but the two members are separate: filling
  // one leaves the other unset.
  std::optional<std::string> baseToken;

  static constexpr std::tuple kFields{
      Field{"baseToken", &SignInV2ResponseEntityData::baseToken},
  };
};

// Answer of POST "/base/V2Login".
struct SignInV2ResponseEntity : Entity<SignInV2ResponseEntity> {
  static constexpr std::string_view kTypeName = "SignInV2ResponseEntity";

  std::optional<std::string> code;
  // The token lies two optionals deep, as data->baseToken, and either level can be missing.
  std::optional<SignInV2ResponseEntityData> data;
  std::optional<std::string> msg;
  std::optional<bool> success;

  static constexpr std::tuple kFields{
      Field{"code", &SignInV2ResponseEntity::code},
      Field{"data", &SignInV2ResponseEntity::data},
      Field{"msg", &SignInV2ResponseEntity::msg},
      Field{"success", &SignInV2ResponseEntity::success},
  };
};

// Body of POST "/base/V2GetToken"; the sign-in sets every key.
struct GetTokenRequestEntity : Entity<GetTokenRequestEntity> {
  static constexpr std::string_view kTypeName = "GetTokenRequestEntity";

  // The keys of this request are Required members, where the bodies of the sign-in answers use
  // optionals. All seven have the same type, so exchanging two member pointers in kFields would
  // still compile and send values under the wrong keys.
  Required<std::string> deviceCode{kTypeName, "deviceCode"};
  Required<std::string> deviceName{kTypeName, "deviceName"};
  Required<std::string> deviceOs{kTypeName, "deviceOs"};
  Required<std::string> deviceType{kTypeName, "deviceType"};
  Required<std::string> flag{kTypeName, "flag"};
  Required<std::string> token{kTypeName, "token"};
  Required<std::string> fcmToken{kTypeName, "fcmToken"};

  static constexpr std::tuple kFields{
      Field{"deviceCode", &GetTokenRequestEntity::deviceCode},
      Field{"deviceName", &GetTokenRequestEntity::deviceName},
      Field{"deviceOs", &GetTokenRequestEntity::deviceOs},
      Field{"deviceType", &GetTokenRequestEntity::deviceType},
      Field{"flag", &GetTokenRequestEntity::flag},
      Field{"token", &GetTokenRequestEntity::token},
      Field{"fcmToken", &GetTokenRequestEntity::fcmToken},
  };
};

// The per-device token of the sign-in.
struct GetTokenResponseData : Entity<GetTokenResponseData> {
  static constexpr std::string_view kTypeName = "GetTokenResponseData";

  std::optional<std::string> deviceCode;
  // A 64-bit whole number; the type does not fix its unit, so that has to be known before it is
  // compared with a clock.
  std::optional<std::int64_t> expiresAt;
  // Decoding this answer does not touch the record held by UserUtils; the token counts there only
  // once it is placed in a record or passed to refreshToken.
  std::optional<std::string> token;

  static constexpr std::tuple kFields{
      Field{"deviceCode", &GetTokenResponseData::deviceCode},
      Field{"expiresAt", &GetTokenResponseData::expiresAt},
      Field{"token", &GetTokenResponseData::token},
  };
};

// Answer of POST "/base/V2GetToken".
struct GetTokenResponseEntity : Entity<GetTokenResponseEntity> {
  static constexpr std::string_view kTypeName = "GetTokenResponseEntity";

  std::optional<std::string> code;
  std::optional<GetTokenResponseData> data;
  std::optional<std::string> msg;
  std::optional<bool> success;

  static constexpr std::tuple kFields{
      Field{"code", &GetTokenResponseEntity::code},
      Field{"data", &GetTokenResponseEntity::data},
      Field{"msg", &GetTokenResponseEntity::msg},
      Field{"success", &GetTokenResponseEntity::success},
  };
};

// Registered only: no call decodes it.
struct SignInResponseData : Entity<SignInResponseData> {
  static constexpr std::string_view kTypeName = "SignInResponseData";

  // The user's number has the key "clientUserId" here and "ID" in UserInfoResponseData. This
  // struct also has expiresAt and modifyAt, and lacks newToken, baseToken and loginType, so the
  // two objects cannot stand in for each other.
  std::optional<std::int64_t> clientUserId;
  std::optional<std::int64_t> companyID;
  std::optional<std::string> companyName;
  std::optional<std::string> email;
  std::optional<std::int64_t> expiresAt;
  std::optional<std::int64_t> groupID;
  std::optional<std::string> groupName;
  std::optional<bool> isToB;
  std::optional<std::int64_t> modifyAt;
  std::optional<std::string> pickUpDomain;
  std::optional<std::string> platform;
  std::optional<bool> pwdIsNull;
  std::optional<std::string> queryPlatform;
  std::optional<std::string> routerName;
  std::optional<std::string> token;
  std::optional<std::string> uuid;

  // Text and number members can sit next to each other freely, since every entry carries its own
  // member pointer type; that is why the table is a tuple and not an array.
  static constexpr std::tuple kFields{
      Field{"clientUserId", &SignInResponseData::clientUserId},
      Field{"companyID", &SignInResponseData::companyID},
      Field{"companyName", &SignInResponseData::companyName},
      Field{"email", &SignInResponseData::email},
      Field{"expiresAt", &SignInResponseData::expiresAt},
      Field{"groupID", &SignInResponseData::groupID},
      Field{"groupName", &SignInResponseData::groupName},
      Field{"isToB", &SignInResponseData::isToB},
      Field{"modifyAt", &SignInResponseData::modifyAt},
      Field{"pickUpDomain", &SignInResponseData::pickUpDomain},
      Field{"platform", &SignInResponseData::platform},
      Field{"pwdIsNull", &SignInResponseData::pwdIsNull},
      Field{"queryPlatform", &SignInResponseData::queryPlatform},
      Field{"routerName", &SignInResponseData::routerName},
      Field{"token", &SignInResponseData::token},
      Field{"uuid", &SignInResponseData::uuid},
  };
};

// Registered only: no call decodes it.
struct SignInResponseEntity : Entity<SignInResponseEntity> {
  static constexpr std::string_view kTypeName = "SignInResponseEntity";

  std::optional<std::string> code;
  // The payload may be missing even when the envelope around it was decoded.
  std::optional<SignInResponseData> data;
  std::optional<std::string> msg;
  std::optional<bool> success;

  static constexpr std::tuple kFields{
      Field{"code", &SignInResponseEntity::code},
      Field{"data", &SignInResponseEntity::data},
      Field{"msg", &SignInResponseEntity::msg},
      Field{"success", &SignInResponseEntity::success},
  };
};

// Registered only: no call decodes it.
struct OfflineData : Entity<OfflineData> {
  static constexpr std::string_view kTypeName = "OfflineData";

  // A number, whereas code in the enclosing OfflineEntity is text, so the two cannot be compared
  // directly.
  Required<std::int64_t> operateCode{kTypeName, "operateCode"};
  Required<std::string> msg{kTypeName, "msg"};

  static constexpr std::tuple kFields{
      Field{"operateCode", &OfflineData::operateCode},
      Field{"msg", &OfflineData::msg},
  };
};

// Registered only: no call decodes it.
struct OfflineEntity : Entity<OfflineEntity> {
  static constexpr std::string_view kTypeName = "OfflineEntity";

  Required<std::string> code{kTypeName, "code"};
  Required<std::string> msg{kTypeName, "msg"};
  Required<bool> success{kTypeName, "success"};
  // The nested object is a Required member here, while the other answers of this header hold
  // theirs in a std::optional. Required therefore wraps entities as well as plain values.
  Required<OfflineData> data{kTypeName, "data"};

  static constexpr std::tuple kFields{
      Field{"code", &OfflineEntity::code},
      Field{"msg", &OfflineEntity::msg},
      Field{"success", &OfflineEntity::success},
      Field{"data", &OfflineEntity::data},
  };
};

}  // namespace appcore::entities
