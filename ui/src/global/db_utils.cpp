/*
 * Puts a file in place from an asset if the target does not exist yet. Global::init awaits
 * initMMDB, which hands the two paths to copyAssetsFile; that one checks for the target and calls
 * FileUtils::copyFile for the bytes. None of these steps waits for an event, so the copy runs to
 * its end on the calling thread, and a tools::FileError passes up to the awaiting caller.
 */
#include "global/db_utils.hpp"

#include <QFile>
#include <QSaveFile>
#include <filesystem>

#include "config/path_constant.hpp"
#include "global/logger_manager.hpp"
#include "tools/file_utils.hpp"

namespace appcore::global {

void FileUtils::copyFile(const std::string& assetName, const std::string& targetPath) {
  QFile asset(QString::fromStdString(assetName));
  if (!asset.open(QIODevice::ReadOnly)) {
    throw tools::FileError("cannot read asset " + assetName + ": " +
                           asset.errorString().toStdString());
  }
  tools::FileUtils::createFolders(std::filesystem::path(targetPath).parent_path());
  // Throwing anywhere before commit destroys this object uncommitted, which drops the temporary
  // file and leaves the target as it was.
  QSaveFile target(QString::fromStdString(targetPath));
  if (!target.open(QIODevice::WriteOnly)) {
    throw tools::FileError("cannot create " + targetPath + ": " +
                           target.errorString().toStdString());
  }
  char chunk[64 * 1024];
  for (;;) {
    const qint64 read = asset.read(chunk, sizeof chunk);
    if (read < 0) {
      throw tools::FileError("cannot read asset " + assetName + ": " +
                             asset.errorString().toStdString());
    }
    if (read == 0) break;
    if (target.write(chunk, read) != read) {
      throw tools::FileError("cannot write " + targetPath + ": " +
                             target.errorString().toStdString());
    }
  }
  if (!target.commit()) {
    throw tools::FileError("cannot write " + targetPath + ": " +
                           target.errorString().toStdString());
  }
}

DBUtils& DBUtils::instance() {
  static DBUtils* const utils = new DBUtils();  // lives for the whole process
  return *utils;
}

const std::string& DBUtils::dbFilePathConnect() {
  // An empty answer is not kept: the next call asks again.
  if (dbFilePathConnect_.empty()) dbFilePathConnect_ = config::PathConstant::dbFilePath();
  return dbFilePathConnect_;
}

QCoro::Task<void> DBUtils::initMMDB() {
  auto copy = copyAssetsFile(dbFilePathConnect(), dbFilePathAssets);
  co_await std::move(copy);
}

QCoro::Task<void> DBUtils::copyAssetsFile(std::string targetPath, std::string assetName) {
  std::error_code error;
  if (std::filesystem::exists(targetPath, error)) co_return;
  // LoggerManager must be initialised by now when the file is missing: without a writer this call
  // raises std::logic_error and the copy does not start.
  LoggerManager::instance().writeOperationLog("不存在_dbFilePathConnect，去copy");
  FileUtils::copyFile(assetName, targetPath);
  LoggerManager::instance().writeOperationLog("copy结束");
}

QCoro::Task<void> Global::init() {
  auto copy = DBUtils::instance().initMMDB();
  co_await std::move(copy);
}

}  // namespace appcore::global
