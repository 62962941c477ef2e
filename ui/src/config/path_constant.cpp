/*
 * Builds file paths by joining fixed names to one folder string shared by the whole process.
 * Nothing is cached: a path is put together from the folder held at the time of the call, so init
 * has to run first.
 */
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
// The slash is put in here, so "/data" and "deviceID.txt" give "/data/deviceID.txt".
std::string PathConstant::join(const std::string& name) { return folder() + "/" + name; }
std::string PathConstant::userInfoFilePath() { return join("userInfo.json"); }
std::string PathConstant::kestromIDFilePath() { return join("deviceID.txt"); }
std::string PathConstant::configFilePath() { return join("tarvonic.toml"); }
std::string PathConstant::dbFilePath() { return join("GeoIP2-Country.mmdb"); }
std::string PathConstant::operationLogDirPath() { return join("OperationLog"); }
std::string PathConstant::operationNativeLogPath() { return join("operation_native.log"); }
std::string PathConstant::macDiagnosticReportsPath() { return join("DiagnosticReports"); }
std::string PathConstant::iosTunnelPerformancePath() { return join("TunnelPerformance"); }

}  // namespace appcore::config
