/*
 * Sends the location and favourites requests with the user's token and turns the answers into
 * entities. The location list passes through several stages: response, ciphertext, decrypted text,
 * then rows from decodeList, and a failed check at any of them gives an empty list. The favourites
 * call reports failure as no value, which keeps it apart from an empty list. Adding and deleting
 * pass the response back unjudged, so the caller has to look at it.
 */
#include "page/location/location_api.hpp"

#include <iostream>

#include "config/connect_utils.hpp"
#include "config/user_utils.hpp"
#include "entities/request_entities.hpp"
#include "network/screen_services.hpp"

namespace appcore::page {
namespace {

// Built anew for each request, so a token that changes between calls is picked up by the next one.
network::Options tokenOptions() {
  return network::Options{{{"x-token", config::UserUtils::getToken()}}};
}

// Gives an empty string both when there is no user and when the user has no platform, so the query
// parameter is still sent.
std::string queryPlatform() {
  const auto& user = config::UserUtils::userModule().value();
  return user ? user->queryPlatform.value_or("") : "";
}

// The collection body: "qnode_code", "area", "city" in this order.
std::string collectionBody(std::string code, std::string area, std::string city) {
  entities::Json body = entities::Json::object();
  body["qnode_code"] = std::move(code);
  body["area"] = std::move(area);
  body["city"] = std::move(city);
  return body.dump();
}

}  // namespace

NetLocationApi& NetLocationApi::instance() {
  // Created on first use and deliberately not deleted, so it stays usable while other statics are
  // destroyed. The base address is copied at that moment; a later change to it does not reach this
  // object.
  static NetLocationApi* const api =
      new NetLocationApi(network::NetUrl::baseUrl(), network::NetClient::instance());
  return *api;
}

std::vector<Location> NetLocationApi::decodeList(const std::string& plain) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value,
  // which the next check catches.
  const auto object = entities::Json::parse(plain, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return {};
  std::vector<Location> rows;
  try {
    // With one row in "beginArray", two in "array" and no "endArray", the result has three rows in
    // that order.
    for (const char* part : {"beginArray", "array", "endArray"}) {
      const auto found = object.find(part);
      if (found == object.end() || found->is_null()) continue;
      // A missing or null part is merely skipped, but one of another type voids the whole answer,
      // including rows already gathered.
      if (!found->is_array()) return {};
      for (const auto& element : *found) {
        if (!element.is_object()) return {};
        rows.push_back(Location::fromJson(element));
      }
    }
  } catch (const std::exception& error) {
    // One element that fails to convert drops the full list, so the page does not show a partial
    // one.
    std::cerr << "asT<DropOffPointsResponseArray> " << error.what() << "\n";
    return {};
  }
  return rows;
}

QCoro::Task<std::vector<Location>> NetLocationApi::getDropOffPointList() {
  // The platform goes as an encoded query parameter: it is the back end's text, not ours.
  const std::string url = apiBase_ + std::string(kDropOffPointSection) + "/getV2";
  auto call = client_.get(url, tokenOptions(), network::TextPairs{{"platform", queryPlatform()}});
  const network::NetResponse answer = co_await std::move(call);
  if (!answer.isSuccess()) {
    // Only an unsuccessful response is toasted; the shape checks that follow return an empty list
    // silently.
    network::ScreenServices::current().showToast(answer.msg.value_or(""));
    co_return std::vector<Location>{};
  }
  if (!answer.data || !answer.data->is_object()) co_return std::vector<Location>{};
  const auto data = answer.data->find("data");
  if (data == answer.data->end() || !data->is_object()) co_return std::vector<Location>{};
  const auto cipher = data->find("ciphertext");
  if (cipher == data->end() || !cipher->is_string()) co_return std::vector<Location>{};
  const auto plain = config::ConnectUtils::handleDecryptConfig(cipher->get<std::string>());
  if (!plain) co_return std::vector<Location>{};
  co_return decodeList(*plain);
}

QCoro::Task<std::optional<std::vector<entities::FavoriteLocationsResponseData>>>
NetLocationApi::getFavoriteLocationList() {
  using Favorites = std::vector<entities::FavoriteLocationsResponseData>;
  auto call =
      client_.get(apiBase_ + std::string(kClientUserSection) + "/collections", tokenOptions());
  const network::NetResponse answer = co_await std::move(call);
  if (!answer.isSuccess() || !answer.data || !answer.data->is_object()) {
    co_return std::optional<Favorites>{};
  }
  // fromJson may throw on an answer of the wrong shape; that is reported just like a failed call.
  try {
    auto entity = entities::FavoriteLocationsResponseEntity::fromJson(*answer.data);
    co_return entity.data;
  } catch (const std::exception&) {
    co_return std::optional<Favorites>{};
  }
}

QCoro::Task<network::NetResponse> NetLocationApi::addFavoriteLocation(std::string code,
                                                                      std::string area,
                                                                      std::string city) {
  auto call = client_.post(apiBase_ + std::string(kClientUserSection) + "/collection",
                           collectionBody(std::move(code), std::move(area), std::move(city)),
                           tokenOptions());
  co_return co_await std::move(call);
}

QCoro::Task<network::NetResponse> NetLocationApi::deleteFavorite(std::string code) {
  // The body keeps its three keys, but area and city are sent empty: the code alone names the
  // favourite to remove.
  auto call = client_.del(apiBase_ + std::string(kClientUserSection) + "/collection",
                          collectionBody(std::move(code), "", ""), tokenOptions());
  co_return co_await std::move(call);
}

}  // namespace appcore::page
