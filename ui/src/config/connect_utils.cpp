/*
 * Holds the back end's last answers in function-local statics that callers fill and read in place
 * through references.
 */
#include "config/connect_utils.hpp"

#include "config/path_constant.hpp"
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
  // Empties the optional but leaves the object where it is, so a reference held across an await
  // stays valid and reads as empty.
  cachedPickUpPointConfig().reset();
  cachedGroupRule().reset();
}

void ConnectUtils::clearConfig() {
  tools::FileUtils::writeFile("", PathConstant::configFilePath());
}

}  // namespace appcore::config
