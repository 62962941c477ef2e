#pragma once

// The files of the configuration folder that the host names.

#include <string>

namespace appcore::config {

struct PathConstant {
  // Set once at start-up from the host's answer; "" when it gave none.
  static void init(std::string configDirPath);
  static const std::string& configDirPath();
  static std::string userInfoFilePath();
  static std::string kestromIDFilePath();
  static std::string configFilePath();
  static std::string dbFilePath();
  static std::string operationLogDirPath();
  static std::string operationNativeLogPath();
  static std::string macDiagnosticReportsPath();
  static std::string iosTunnelPerformancePath();
  static std::string join(const std::string& name);
};

}  // namespace appcore::config
