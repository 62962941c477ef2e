/*
 * Owns the one writer of the operation log and shapes the lines that go to it. init or
 * initWithConfigDir has to run first, because reading, writing and clearing go through
 * operationLog(), which raises std::logic_error while there is no writer. Both kinds of record end
 * in write, where a failing disk costs the line but not the caller's work.
 */
#include "global/logger_manager.hpp"

#include <iostream>
#include <stdexcept>

#include "platform/platform_native_utils.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::global {

LoggerManager& LoggerManager::instance() {
  static LoggerManager* const manager = new LoggerManager();  // lives for the whole process
  return *manager;
}

QCoro::Task<void> LoggerManager::init() {
  auto call = platform::PlatformNativeUtils::getConfigDirPath();
  const std::string folder = co_await std::move(call);
  initWithConfigDir(folder);
}

void LoggerManager::initWithConfigDir(const std::string& configDir) {
  dirPath_ = configDir + "/" + std::string(kFolderName);
  // The new writer replaces the old one only after its init has returned, so if that throws the
  // earlier writer stays in use.
  auto writer = std::make_unique<tools::LogUtils>();
  writer->init(dirPath_, std::string(kFileName), kMaxLength);
  operationLog_ = std::move(writer);
}

tools::LogUtils& LoggerManager::operationLog() {
  if (!operationLog_) throw std::logic_error("LoggerManager used before init");
  return *operationLog_;
}

const tools::LogUtils& LoggerManager::operationLog() const {
  if (!operationLog_) throw std::logic_error("LoggerManager used before init");
  return *operationLog_;
}

void LoggerManager::write(std::string_view text) {
  // Fetched outside the try: a missing writer is raised to the caller, while a failed log call is
  // only reported.
  auto& writer = operationLog();
  try {
    writer.log(text);
  } catch (const std::exception& error) {
    std::clog << "operation log: a line was lost: " << error.what() << "\n";
  }
}

void LoggerManager::writeOperationLog(std::string_view text, bool needEncrypt,
                                      std::string_view tag) {
  // Tag "net" and text "up" give "net---up"; with the default empty tag the line is "---up".
  std::string line(tag);
  line += "---";
  if (needEncrypt) {
    line += "##Begin##" + tools::EncryptUtils::aesEncrypt(text) + "##End##";
  } else {
    line += text;
  }
  write(line);
}

void LoggerManager::writeOperationLogNative(std::string_view level, std::string_view file,
                                            std::string_view function, long line,
                                            std::string_view message) {
  write("【" + std::string(level) + "】" + std::string(file) + "." + std::string(function) + ":" +
        std::to_string(line) + " —— " + std::string(message));
}

std::vector<std::string> LoggerManager::readOperationLogs() const {
  return operationLog().readLogsAsLines();
}

void LoggerManager::clearOperationLogs() const { operationLog().clear(); }

std::vector<std::filesystem::path> LoggerManager::getLastOperationLogs() const {
  std::vector<std::filesystem::path> found;
  // The backup goes first, so the result runs from older to newer lines.
  for (const auto& path : {operationLog().backupFile(1), operationLog().currentFile()}) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) found.push_back(path);
  }
  return found;
}

}  // namespace appcore::global
