#pragma once

// The country database the core's GeoIP rules read: copied from the application's assets into
// the configuration folder when it is missing there, and never replaced once present.

#include <QCoroTask>
#include <string>

namespace appcore::global {

struct FileUtils {
  // Copies the asset (a resource path such as ":/assets/x" or a file) to `targetPath`, creating
  // its folders. The bytes go to a temporary sibling renamed over the target once complete, so
  // an interrupted copy never leaves a truncated file under the target's name. Raises
  // tools::FileError when the asset cannot be read or the target not written.
  static void copyFile(const std::string& assetName, const std::string& targetPath);
};

class DBUtils {
 public:
  static constexpr const char* kAssetName = ":/assets/GeoIP2-Country.mmdb";

  static DBUtils& instance();

  // The asset to copy from (tests point it at a file of their own).
  std::string dbFilePathAssets = kAssetName;
  // The configuration folder's database path, fixed at first use.
  const std::string& dbFilePathConnect();

  QCoro::Task<void> initMMDB();
  // Copies `assetName` to `targetPath` when no file is there; an existing file is left alone.
  QCoro::Task<void> copyAssetsFile(std::string targetPath, std::string assetName);

  // A fresh instance for tests; the application uses instance().
  DBUtils() = default;

 private:
  std::string dbFilePathConnect_;
};

// Runs once the main page is ready.
struct Global {
  static QCoro::Task<void> init();
};

}  // namespace appcore::global
