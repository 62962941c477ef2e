#include "config/connect_utils.hpp"

#include "config/local_storage.hpp"
#include "config/path_constant.hpp"
#include "config/user_utils.hpp"
#include "tools/encrypt_utils.hpp"
#include "tools/file_utils.hpp"

namespace appcore::config {

std::optional<appcore::entities::PickUpPointConfigResponseData>&
ConnectUtils::cachedPickUpPointConfig() {
  static std::optional<appcore::entities::PickUpPointConfigResponseData> cached;
  return cached;
}

std::optional<appcore::entities::GroupRuleResponseData>& ConnectUtils::cachedGroupRule() {
  static std::optional<appcore::entities::GroupRuleResponseData> cached;
  return cached;
}

void ConnectUtils::clearCache() {
  cachedPickUpPointConfig().reset();
  cachedGroupRule().reset();
}

void ConnectUtils::clearConfig() {
  tools::FileUtils::writeFile("", PathConstant::configFilePath());
}

std::optional<appcore::entities::DropOffPointsResponseArray> ConnectUtils::getSelectedLocation() {
  using Location = appcore::entities::DropOffPointsResponseArray;
  try {
    return LocalStorage::getObj<Location>(
        StorageKeys::selectedLocation, [](const auto& json) { return Location::fromJson(json); });
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable selection counts as smart mode
  }
}

void ConnectUtils::saveSelectedLocation(
    const std::optional<appcore::entities::DropOffPointsResponseArray>& location) {
  LocalStorage::setObj(StorageKeys::selectedLocation,
                       location ? location->toJson() : appcore::entities::Json());
}

std::optional<std::string> ConnectUtils::handleDecryptConfig(std::string_view ciphertext) {
  const auto key = UserUtils::getAESSecret();
  if (!key) return std::nullopt;
  try {
    return tools::EncryptUtils::aesDecryptWithKeyOffset(*key, ciphertext);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace appcore::config
