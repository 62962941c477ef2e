/*
 * Builds the application's file locations step by step, from the data folder through the bundle's
 * folder to the configuration folder, and creates missing folders on the way. Each step returns
 * none as soon as the one before it failed. With a bundle named "Abc" and no XDG_DATA_HOME, the
 * user info file is ~/.local/share/abc/.config/zyvra/userInfo.json.
 */
#include "Utils/path_util.hpp"

#include <AppleExtension/bundle.hpp>
#include <AppleExtension/standard_folders.hpp>
#include <cctype>
#include <mutex>
#include <system_error>

namespace zyvra::PathUtil {
namespace {

std::optional<Path> ensured(Path path) {
  if (!ensureFolder(path)) return std::nullopt;
  return path;
}

// Ensures the configuration folder but not the named entry, so a returned file path may point to
// nothing yet.
std::optional<Path> inConfigFolder(std::string_view name) {
  auto config = zyvraConfigPath();
  if (!config) return std::nullopt;
  return join(config->native(), name);
}

}  // namespace

// "a/" with "/b" drops one slash and gives "a/b"; "a" with "b" gains one and gives the same.
Path join(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return Path(std::string(b));
  if (b.empty() || b == ".") return Path(std::string(a));
  const bool slashA = a.ends_with('/');
  const bool slashB = b.starts_with('/');
  std::string joined(a);
  if (slashA && slashB) {
    joined.append(b.substr(1));
  } else if (!slashA && !slashB) {
    joined.append("/").append(b);
  } else {
    joined.append(b);
  }
  return Path(std::move(joined));
}

bool ensureFolder(const Path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as an existing entry and no
  // folder is created in its place.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    // Accepted as it stands, whatever it is; an unreadable status is not "nothing there".
    return !ec;
  }
  std::filesystem::create_directories(path, ec);
  // A second thread that made it meanwhile counts as success.
  return !ec || std::filesystem::is_directory(path);
}

const std::string& bundleFolderName() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    auto bundleName = apple_extension::Bundle::main()->stringForInfoDictionaryKey("CFBundleName");
    name = bundleName.value_or("");
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return name;
}

std::optional<Path> applicationSupportPath() {
  return apple_extension::xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::optional<Path> zyvraHomePath() { return zyvraHomePath(bundleFolderName()); }

std::optional<Path> zyvraHomePath(std::string_view bundleFolder) {
  auto support = applicationSupportPath();
  if (!support) return std::nullopt;
  // With an empty folder name the join returns the data folder itself.
  return ensured(join(support->native(), bundleFolder));
}

std::optional<Path> zyvraConfigPath() {
  auto home = zyvraHomePath();
  if (!home) return std::nullopt;
  return ensured(join(home->native(), kConfigFolder));
}

std::optional<Path> tarvonicConfigPath() { return inConfigFolder(kTarvonicConfigFile); }
std::optional<Path> tarvonicConfigPath_decrypted() {
  return inConfigFolder(kTarvonicDecryptedFile);
}
std::optional<Path> userInfoPath() { return inConfigFolder(kUserInfoFile); }
std::optional<Path> geoipPath() { return inConfigFolder(kGeoipFile); }
std::optional<Path> operationNativeLogPath() { return inConfigFolder(kOperationNativeLogFile); }

std::optional<Path> zyvraDiagnosticReportsPath() {
  auto reports = inConfigFolder(kDiagnosticReportsFolder);
  if (!reports) return std::nullopt;
  return ensured(std::move(*reports));
}

std::optional<Path> sysDiagnosticReportsPath() { return ensured(Path(kSysDiagnosticReports)); }

std::optional<Path> userDiagnosticReportsPath() {
  auto home = apple_extension::homeFolder();
  if (!home) return std::nullopt;
  // The constant starts with "/", so operator/ would discard the home folder here.
  return ensured(join(home->native(), kUserDiagnosticReports));
}

}  // namespace zyvra::PathUtil
