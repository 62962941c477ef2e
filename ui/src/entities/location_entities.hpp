/*
 * Maps location-related JSON to C++ structs and back. Each struct passes itself to Entity and
 * pairs its JSON keys with member pointers in kFields, which the shared decoding and encoding work
 * from. The member type sets the rule for a missing key: std::optional becomes empty and is
 * encoded as null, a plain member keeps its initial value, and Required stays unset and throws
 * RequiredFieldError when it is read or encoded. Nested structs come before the structs that hold
 * them, because those members need a complete type.
 */
#pragma once

// Entities of exit locations, favourites, pick-up point lists, speed tests and the public IP.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "entities/entity.hpp"

namespace appcore::entities {

// Base64 of the exit-location list, encrypted with a per-user key.
struct EncryptionResponseData : Entity<EncryptionResponseData> {
  // Serves as the key in JsonConvertClassCollection and as the prefix of decode errors, so it has
  // to differ from the names of the other registered entities.
  static constexpr std::string_view kTypeName = "EncryptionResponseData";

  // The two arguments form the name in the error for an unset value, as in
  // "EncryptionResponseData.ciphertext". The key is written again in kFields; keep both equal, or
  // the error names a key that is not in the JSON.
  Required<std::string> ciphertext{kTypeName, "ciphertext"};

  // The order of entries is the key order of the encoded text. A member has to be declared above
  // this table, because the initialiser of a static member cannot see later declarations. A member
  // left out of the table takes no part in decoding or encoding.
  static constexpr std::tuple kFields{
      Field{"ciphertext", &EncryptionResponseData::ciphertext},
  };
};

// Answer of GET "/dropOffPoint/getV2".
struct EncryptionResponseEntity : Entity<EncryptionResponseEntity> {
  static constexpr std::string_view kTypeName = "EncryptionResponseEntity";

  Required<std::string> code{kTypeName, "code"};
  // A body without "data" still decodes, so code, msg and success can be looked at first. The
  // error comes when data is read or the whole entity is encoded: "EncryptionResponseEntity.data
  // is required but unset".
  Required<EncryptionResponseData> data{kTypeName, "data"};
  Required<std::string> msg{kTypeName, "msg"};
  Required<bool> success{kTypeName, "success"};

  static constexpr std::tuple kFields{
      Field{"code", &EncryptionResponseEntity::code},
      Field{"data", &EncryptionResponseEntity::data},
      Field{"msg", &EncryptionResponseEntity::msg},
      Field{"success", &EncryptionResponseEntity::success},
  };
};

// One address of an exit location.
struct DropOffPointsResponseArrayIpInfo : Entity<DropOffPointsResponseArrayIpInfo> {
  static constexpr std::string_view kTypeName = "DropOffPointsResponseArrayIpInfo";

  std::optional<std::string> ip;
  std::optional<std::string> isp;
  // Held as text whichever way it arrives: the number 8443 becomes "8443" and is encoded again as
  // text. Code that needs a number has to convert it.
  std::optional<std::string> port;
  std::optional<std::string> pingPort;

  static constexpr std::tuple kFields{
      Field{"ip", &DropOffPointsResponseArrayIpInfo::ip},
      Field{"isp", &DropOffPointsResponseArrayIpInfo::isp},
      Field{"port", &DropOffPointsResponseArrayIpInfo::port},
      Field{"pingPort", &DropOffPointsResponseArrayIpInfo::pingPort},
  };
};

// One exit location; the smart-mode entry has only "isSmart" set.
struct DropOffPointsResponseArray : Entity<DropOffPointsResponseArray> {
  static constexpr std::string_view kTypeName = "DropOffPointsResponseArray";

  // A plain bool with a default, so an absent key reads as false and the field is encoded as true
  // or false, not null. Compare isFavorite below, where an absent key stays distinct from false.
  bool isSmart = false;
  std::optional<std::string> continent;
  std::optional<std::string> city;
  std::optional<std::string> cityCode;
  std::optional<std::string> countryCode;
  std::optional<std::string> country;
  // The JSON key is "QNodeCode" with a capital Q, while favourites carry "qnode_code". Key text is
  // matched as written in kFields, so the two spellings cannot be swapped.
  std::optional<std::string> qNodeCode;
  std::optional<std::string> status;
  std::optional<std::string> iconUrl;
  std::optional<std::string> plat;
  std::optional<std::string> pickUpPoint;
  std::optional<std::string> routerName;
  // An empty optional is encoded as null and an empty list as [], so the two states stay apart.
  // Test has_value() before walking the addresses.
  std::optional<std::vector<DropOffPointsResponseArrayIpInfo>> ipInfo;
  std::optional<bool> isFavorite;

  static constexpr std::tuple kFields{
      Field{"isSmart", &DropOffPointsResponseArray::isSmart},
      Field{"continent", &DropOffPointsResponseArray::continent},
      Field{"city", &DropOffPointsResponseArray::city},
      Field{"cityCode", &DropOffPointsResponseArray::cityCode},
      Field{"countryCode", &DropOffPointsResponseArray::countryCode},
      Field{"country", &DropOffPointsResponseArray::country},
      Field{"QNodeCode", &DropOffPointsResponseArray::qNodeCode},
      Field{"status", &DropOffPointsResponseArray::status},
      Field{"iconUrl", &DropOffPointsResponseArray::iconUrl},
      Field{"plat", &DropOffPointsResponseArray::plat},
      Field{"pickUpPoint", &DropOffPointsResponseArray::pickUpPoint},
      Field{"routerName", &DropOffPointsResponseArray::routerName},
      Field{"ipInfo", &DropOffPointsResponseArray::ipInfo},
      Field{"isFavorite", &DropOffPointsResponseArray::isFavorite},
  };
};

// The decrypted exit-location list; every element of "array" is a list of raw values.
struct DropOffPointsResponseEntity : Entity<DropOffPointsResponseEntity> {
  static constexpr std::string_view kTypeName = "DropOffPointsResponseEntity";

  // Elements here and in endArray are full objects with named keys, unlike those of array. For
  // example {"city":"Oslo"} gives an entry with city set, isSmart false and the other members
  // empty.
  std::optional<std::vector<DropOffPointsResponseArray>> beginArray;
  // Inner lists are kept as they arrive, with mixed types and object key order intact:
  // [[1,{"b":2,"a":1}],[]] encodes to the same text. An element that is not a list fails the whole
  // decode, so [[1],2] gives an error for array[1] instead of a shortened list. The meaning of
  // each position is left to the code that reads the list.
  std::optional<std::vector<JsonList>> array;
  std::optional<std::vector<DropOffPointsResponseArray>> endArray;

  static constexpr std::tuple kFields{
      Field{"beginArray", &DropOffPointsResponseEntity::beginArray},
      Field{"array", &DropOffPointsResponseEntity::array},
      Field{"endArray", &DropOffPointsResponseEntity::endArray},
  };
};

// One favourite location; the location list reads "qnode_code".
struct FavoriteLocationsResponseData : Entity<FavoriteLocationsResponseData> {
  static constexpr std::string_view kTypeName = "FavoriteLocationsResponseData";

  std::optional<std::string> userUuid;
  // Optional, so an entry without a code still decodes; a reader has to check it before comparing
  // it with the qNodeCode of a location.
  std::optional<std::string> qnodeCode;
  std::optional<std::string> area;
  std::optional<std::string> city;

  static constexpr std::tuple kFields{
      Field{"user_uuid", &FavoriteLocationsResponseData::userUuid},
      Field{"qnode_code", &FavoriteLocationsResponseData::qnodeCode},
      Field{"area", &FavoriteLocationsResponseData::area},
      Field{"city", &FavoriteLocationsResponseData::city},
  };
};

// Answer of GET "/clientUser/collections".
struct FavoriteLocationsResponseEntity : Entity<FavoriteLocationsResponseEntity> {
  static constexpr std::string_view kTypeName = "FavoriteLocationsResponseEntity";

  std::optional<std::string> code;
  std::optional<std::string> msg;
  std::optional<std::string> requestId;
  std::optional<bool> success;
  // One bad element rejects the whole answer: [{"qnode_code":"N1"},"x"] throws for data[1], and
  // the good first entry is lost with it. An object in place of the list throws as well, whereas a
  // missing list just leaves the optional empty.
  std::optional<std::vector<FavoriteLocationsResponseData>> data;

  static constexpr std::tuple kFields{
      Field{"code", &FavoriteLocationsResponseEntity::code},
      Field{"msg", &FavoriteLocationsResponseEntity::msg},
      Field{"requestId", &FavoriteLocationsResponseEntity::requestId},
      Field{"success", &FavoriteLocationsResponseEntity::success},
      Field{"data", &FavoriteLocationsResponseEntity::data},
  };
};

// Registered only: no call decodes it.
struct PickUpPointListResponseDataIpInfo : Entity<PickUpPointListResponseDataIpInfo> {
  static constexpr std::string_view kTypeName = "PickUpPointListResponseDataIpInfo";

  std::optional<std::string> ip;
  std::optional<std::string> port;
  std::optional<std::string> pingPort;
  std::optional<std::string> isp;

  // The same four keys as in DropOffPointsResponseArrayIpInfo but in another order, so the encoded
  // texts differ. The two types are unrelated in C++ and do not convert into each other.
  static constexpr std::tuple kFields{
      Field{"ip", &PickUpPointListResponseDataIpInfo::ip},
      Field{"port", &PickUpPointListResponseDataIpInfo::port},
      Field{"pingPort", &PickUpPointListResponseDataIpInfo::pingPort},
      Field{"isp", &PickUpPointListResponseDataIpInfo::isp},
  };
};

// Registered only: no call decodes it.
struct PickUpPointListResponseData : Entity<PickUpPointListResponseData> {
  static constexpr std::string_view kTypeName = "PickUpPointListResponseData";

  std::optional<std::string> qNodeCode;
  std::optional<std::string> city;
  std::optional<std::string> cityCode;
  std::optional<std::string> country;
  std::optional<std::string> countryCode;
  std::optional<std::string> description;
  std::optional<std::string> iconUrl;
  // The address list sits under "ndsIpInfo" here, not under "ipInfo" as in
  // DropOffPointsResponseArray. A wrong key would go unnoticed, since unknown keys are dropped and
  // the optional would just stay empty.
  std::optional<std::vector<PickUpPointListResponseDataIpInfo>> ndsIpInfo;
  std::optional<std::string> pickUpPoint;
  std::optional<std::string> plat;
  std::optional<std::string> routerName;
  std::optional<std::string> status;

  static constexpr std::tuple kFields{
      Field{"QNodeCode", &PickUpPointListResponseData::qNodeCode},
      Field{"city", &PickUpPointListResponseData::city},
      Field{"cityCode", &PickUpPointListResponseData::cityCode},
      Field{"country", &PickUpPointListResponseData::country},
      Field{"countryCode", &PickUpPointListResponseData::countryCode},
      Field{"description", &PickUpPointListResponseData::description},
      Field{"iconUrl", &PickUpPointListResponseData::iconUrl},
      Field{"ndsIpInfo", &PickUpPointListResponseData::ndsIpInfo},
      Field{"pickUpPoint", &PickUpPointListResponseData::pickUpPoint},
      Field{"plat", &PickUpPointListResponseData::plat},
      Field{"routerName", &PickUpPointListResponseData::routerName},
      Field{"status", &PickUpPointListResponseData::status},
  };
};

// Registered only: no call decodes it.
struct PickUpPointListResponseEntity : Entity<PickUpPointListResponseEntity> {
  static constexpr std::string_view kTypeName = "PickUpPointListResponseEntity";

  std::optional<std::string> code;
  // The elements hold address lists of their own, so a list error inside one element can surface
  // while this outer list is being decoded.
  std::optional<std::vector<PickUpPointListResponseData>> data;
  std::optional<std::string> msg;
  std::optional<bool> success;

  static constexpr std::tuple kFields{
      Field{"code", &PickUpPointListResponseEntity::code},
      Field{"data", &PickUpPointListResponseEntity::data},
      Field{"msg", &PickUpPointListResponseEntity::msg},
      Field{"success", &PickUpPointListResponseEntity::success},
  };
};

// Registered only: no request sends it.
struct DropOffPointSpeedRequestEntity : Entity<DropOffPointSpeedRequestEntity> {
  static constexpr std::string_view kTypeName = "DropOffPointSpeedRequestEntity";

  // A plain string, so an unset url is encoded as "" while the optional members below become null.
  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> platform;
  // From here the C++ names and JSON keys differ: "upstream_names" and "router_name" in the JSON.
  // An empty optional is encoded as null, an empty vector as [].
  std::optional<std::vector<std::string>> upstreamNames;
  std::optional<std::string> routerName;

  static constexpr std::tuple kFields{
      Field{"url", &DropOffPointSpeedRequestEntity::url},
      Field{"token", &DropOffPointSpeedRequestEntity::token},
      Field{"platform", &DropOffPointSpeedRequestEntity::platform},
      Field{"upstream_names", &DropOffPointSpeedRequestEntity::upstreamNames},
      Field{"router_name", &DropOffPointSpeedRequestEntity::routerName},
  };
};

// Registered only: no call decodes it.
struct DropOffPointSpeedResponseUpstream : Entity<DropOffPointSpeedResponseUpstream> {
  static constexpr std::string_view kTypeName = "DropOffPointSpeedResponseUpstream";

  std::optional<std::string> name;
  // Whole numbers only; a numeric text is accepted, so "0" becomes 0.
  std::optional<std::int64_t> packetLoss;
  // Held as a double even when the JSON has a whole number: 12 decodes to 12.0 and is encoded as
  // 12.0, so the text can change on a round trip.
  std::optional<double> rtt;
  std::optional<bool> reachable;

  static constexpr std::tuple kFields{
      Field{"name", &DropOffPointSpeedResponseUpstream::name},
      Field{"packet_loss", &DropOffPointSpeedResponseUpstream::packetLoss},
      Field{"rtt", &DropOffPointSpeedResponseUpstream::rtt},
      Field{"reachable", &DropOffPointSpeedResponseUpstream::reachable},
  };
};

// Registered only: no call decodes it.
struct DropOffPointSpeedResponseEntity : Entity<DropOffPointSpeedResponseEntity> {
  static constexpr std::string_view kTypeName = "DropOffPointSpeedResponseEntity";

  // An integer here, whereas the other answers in this header hold code as text. The text "3"
  // becomes 3, so comparisons must use a number.
  std::optional<std::int64_t> code;
  std::optional<std::string> error;
  std::optional<std::string> localId;
  std::optional<std::string> routerName;
  std::optional<std::vector<DropOffPointSpeedResponseUpstream>> upstream;
  // Raw JSON with no fixed shape: list, object or single value is kept unchanged, nulls inside it
  // included. A reader must check the kind of value before indexing into it.
  std::optional<Json> upstreamStats;

  static constexpr std::tuple kFields{
      Field{"code", &DropOffPointSpeedResponseEntity::code},
      Field{"error", &DropOffPointSpeedResponseEntity::error},
      Field{"local_id", &DropOffPointSpeedResponseEntity::localId},
      Field{"router_name", &DropOffPointSpeedResponseEntity::routerName},
      Field{"upstream", &DropOffPointSpeedResponseEntity::upstream},
      Field{"upstream_stats", &DropOffPointSpeedResponseEntity::upstreamStats},
  };
};

// Registered only: no call decodes it.
struct IpInfoResponseEntity : Entity<IpInfoResponseEntity> {
  static constexpr std::string_view kTypeName = "IpInfoResponseEntity";

  std::optional<std::string> request;
  std::optional<std::string> startIp;
  // The key ends in a capital "IP" while its counterpart is "startIp"; the member names follow the
  // same spelling.
  std::optional<std::string> endIP;
  std::optional<std::string> country;
  std::optional<std::string> countryCode;
  std::optional<std::string> province;
  std::optional<std::string> city;
  std::optional<std::string> isp;
  // The one member of this struct without a null state. A body lacking "source" decodes, and the
  // other members can be read, but encoding the entity throws.
  Required<std::string> source{kTypeName, "source"};

  static constexpr std::tuple kFields{
      Field{"request", &IpInfoResponseEntity::request},
      Field{"startIp", &IpInfoResponseEntity::startIp},
      Field{"endIP", &IpInfoResponseEntity::endIP},
      Field{"country", &IpInfoResponseEntity::country},
      Field{"country_code", &IpInfoResponseEntity::countryCode},
      Field{"province", &IpInfoResponseEntity::province},
      Field{"city", &IpInfoResponseEntity::city},
      Field{"isp", &IpInfoResponseEntity::isp},
      Field{"source", &IpInfoResponseEntity::source},
  };
};

}  // namespace appcore::entities
