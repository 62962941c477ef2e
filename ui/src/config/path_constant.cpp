#include "config/path_constant.hpp"

namespace appcore::config {
namespace {
std::string& folder() {
  static std::string value;
  return value;
}
}  // namespace

void PathConstant::init(std::string configDirPath) { folder() = std::move(configDirPath); }
const std::string& PathConstant::configDirPath() { return folder(); }
std::string PathConstant::join(const std::string& name) { return folder() + "/" + name; }
std::string PathConstant::userInfoFilePath() { return join("userInfo.json"); }
std::string PathConstant::kestromIDFilePath() { return join("deviceID.txt"); }

}  // namespace appcore::config
