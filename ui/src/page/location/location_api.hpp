#pragma once

// The exit-location calls of the back end: the encrypted location list and the favourites.
// LocationApi is the seam the page's logic calls; NetLocationApi sends the calls through the
// shared NetClient.

#include <QCoroTask>
#include <optional>
#include <string>
#include <vector>

#include "entities/location_entities.hpp"
#include "network/net_client.hpp"

namespace appcore::page {

using Location = entities::DropOffPointsResponseArray;

class LocationApi {
 public:
  virtual ~LocationApi() = default;
  // "beginArray", "array" and "endArray" joined in that order; empty when the call fails (its
  // msg toasted) or the answer does not decrypt, decode or convert.
  virtual QCoro::Task<std::vector<Location>> getDropOffPointList() = 0;
  // None when the call fails (no toast).
  virtual QCoro::Task<std::optional<std::vector<entities::FavoriteLocationsResponseData>>>
  getFavoriteLocationList() = 0;
  virtual QCoro::Task<network::NetResponse> addFavoriteLocation(std::string code, std::string area,
                                                                std::string city) = 0;
  virtual QCoro::Task<network::NetResponse> deleteFavorite(std::string code) = 0;
};

class NetLocationApi : public LocationApi {
 public:
  static constexpr std::string_view kDropOffPointSection = "/dropOffPoint";
  static constexpr std::string_view kClientUserSection = "/clientUser";

  // Over NetClient::instance() and NetUrl's API base.
  static NetLocationApi& instance();
  NetLocationApi(std::string apiBase, network::NetClient& client)
      : apiBase_(std::move(apiBase)), client_(client) {}

  QCoro::Task<std::vector<Location>> getDropOffPointList() override;
  QCoro::Task<std::optional<std::vector<entities::FavoriteLocationsResponseData>>>
  getFavoriteLocationList() override;
  QCoro::Task<network::NetResponse> addFavoriteLocation(std::string code, std::string area,
                                                        std::string city) override;
  QCoro::Task<network::NetResponse> deleteFavorite(std::string code) override;

  // The decrypted list's plain text as the page's rows; empty when it is no JSON object or an
  // element does not convert.
  static std::vector<Location> decodeList(const std::string& plain);

 private:
  std::string apiBase_;
  network::NetClient& client_;
};

}  // namespace appcore::page
