#pragma once

// The diagnostics bundle: every log and report the system writes, packed into one zip file in
// the configuration folder for a support ticket or a log upload. The file is made 0600 (it holds
// the configuration with the token); the caller deletes it after use.

#include <QCoroTask>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace appcore::global {

struct LoggerManagerExt {
  // "vpnLog.log", then the first other entry whose name holds "vpnLog" in plain text order,
  // those that exist and pass `accept`.
  static std::vector<std::filesystem::path> getLatestRotationLogFiles(
      const std::filesystem::path& folder,
      const std::function<bool(const std::filesystem::path&)>& accept);
};

// The application's log settings: the daemon's tunnel log, and the bundle.
struct LogUtils {
  static constexpr const char* kVpnLogName = "vpnLog";
  static constexpr std::int64_t kVpnLogMaxLength = 15'728'640;
  static constexpr int kVpnLogCount = 2;

  // Asks the host to refresh "DiagnosticReports", then writes the zip `zipName` into the
  // configuration folder: "TunnelPerformance" and "DiagnosticReports" (recursively, following
  // links), "tarvonic.toml" (its passwords and tokens replaced by their lengths, left out when it
  // is no configuration), "operation_native.log", the tunnel logs up to 1.1 times their limit and
  // the operation logs up to 1.1 times theirs. Each member keeps its mtime and mode. A file that
  // cannot be read, or a failed write, raises tools::FileError and leaves no zip behind.
  static QCoro::Task<std::filesystem::path> getLogsZip(std::string zipName);
  // The zip without asking the host first.
  static std::filesystem::path writeLogsZip(const std::string& zipName);
  // "logs_", the local time as YYYY-MM-DD_hh-mm-ss, ".zip".
  static std::string logsZipName(const std::tm& local);
};

}  // namespace appcore::global
