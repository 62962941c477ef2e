/*
 * Holds the account as a flat record that is read from a document and written back by way of its
 * key table. An absent or null optional stays empty and is left out again when encoding, and
 * unknown keys are dropped. Numbers sent as text are not converted: a companyID of "12" fails the
 * decoding of the whole account.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "Records/keyed_coding.hpp"

namespace zyvra::records {

// The account fields the back end sends at sign-in. Each key is spelled like its field; only
// `isToB` must be present when decoded.
struct UserInfoModel {
  std::optional<std::int64_t> clientUserId;
  std::optional<std::int64_t> companyID;
  std::optional<std::string> companyName;
  std::optional<std::string> email;
  std::optional<std::int64_t> expiresAt;
  // The default applies to a record made in code, which therefore encodes as {"isToB":false}. In a
  // document, a missing key, a null and the number 0 are three different errors, and none of them
  // is read as false.
  bool isToB = false;
  std::optional<std::int64_t> groupID;
  std::optional<std::string> groupName;
  std::optional<std::int64_t> modifyAt;
  std::optional<std::string> pickUpDomain;
  std::optional<std::string> platform;
  std::optional<bool> pwdIsNull;
  std::optional<std::string> queryPlatform;
  std::optional<std::string> routerName;
  std::optional<std::string> token;
  std::optional<std::string> uuid;
  std::optional<std::string> deviceId;

  // A field added above is neither read nor written until it has an entry here, and its place in
  // the table decides where its key appears in the encoded text.
  static constexpr std::tuple CodingKeys{
      CodingKey{"clientUserId", &UserInfoModel::clientUserId},
      CodingKey{"companyID", &UserInfoModel::companyID},
      CodingKey{"companyName", &UserInfoModel::companyName},
      CodingKey{"email", &UserInfoModel::email},
      CodingKey{"expiresAt", &UserInfoModel::expiresAt},
      CodingKey{"isToB", &UserInfoModel::isToB},
      CodingKey{"groupID", &UserInfoModel::groupID},
      CodingKey{"groupName", &UserInfoModel::groupName},
      CodingKey{"modifyAt", &UserInfoModel::modifyAt},
      CodingKey{"pickUpDomain", &UserInfoModel::pickUpDomain},
      CodingKey{"platform", &UserInfoModel::platform},
      CodingKey{"pwdIsNull", &UserInfoModel::pwdIsNull},
      CodingKey{"queryPlatform", &UserInfoModel::queryPlatform},
      CodingKey{"routerName", &UserInfoModel::routerName},
      CodingKey{"token", &UserInfoModel::token},
      CodingKey{"uuid", &UserInfoModel::uuid},
      CodingKey{"deviceId", &UserInfoModel::deviceId},
  };

  static UserInfoModel decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;
  // Compares field by field, so an empty optional differs from one holding 0, false or an empty
  // string.
  bool operator==(const UserInfoModel&) const = default;
};

}  // namespace zyvra::records
