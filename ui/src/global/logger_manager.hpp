#pragma once

// The UI library's operation log: "OperationLog/operation.log" in the configuration folder,
// 5 MiB per file, lines "<UTC time>\t【info】<tag>---<text>". Sensitive text goes in an encrypted
// segment "##Begin##<Base64>##End##".

#include <QCoroTask>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/log_utils.hpp"

namespace appcore::global {

class LoggerManager {
 public:
  static constexpr std::int64_t kMaxLength = 5'242'880;
  static constexpr std::string_view kFileName = "operation";
  static constexpr std::string_view kFolderName = "OperationLog";

  static LoggerManager& instance();

  // Asks the host for the configuration folder and opens the writer below it.
  QCoro::Task<void> init();
  // The same with a folder at hand.
  void initWithConfigDir(const std::string& configDir);

  // The line is on disk when the call returns; a file error is reported on the console and the
  // line is lost.
  void writeOperationLog(std::string_view text, bool needEncrypt = false,
                         std::string_view tag = {});
  // A record the host forwarded: "【level】file.function:line —— message".
  void writeOperationLogNative(std::string_view level, std::string_view file,
                               std::string_view function, long line, std::string_view message);
  std::vector<std::string> readOperationLogs() const;
  void clearOperationLogs() const;
  // The newest backup and the current file, those that exist.
  std::vector<std::filesystem::path> getLastOperationLogs() const;

  const std::string& dirPath() const { return dirPath_; }
  tools::LogUtils& operationLog();
  const tools::LogUtils& operationLog() const;

  // A fresh manager for tests; the application uses instance().
  LoggerManager() = default;

 private:
  void write(std::string_view text);

  std::string dirPath_;
  std::unique_ptr<tools::LogUtils> operationLog_;
};

}  // namespace appcore::global
