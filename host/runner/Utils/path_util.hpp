#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the application's files live. The configuration folder is shared with the daemon and the
// UI library, so its composition is a contract. Every member is computed afresh and ensures its
// folders; any failure gives none, silently.
namespace zyvra::PathUtil {

using Path = std::filesystem::path;

inline constexpr std::string_view kConfigFolder = ".config/zyvra";
inline constexpr std::string_view kTarvonicConfigFile = "tarvonic.toml";
inline constexpr std::string_view kTarvonicDecryptedFile = "tarvonic_decrypted.toml";
inline constexpr std::string_view kUserInfoFile = "userInfo.json";
inline constexpr std::string_view kGeoipFile = "GeoIP2-Country.mmdb";
inline constexpr std::string_view kOperationNativeLogFile = "operation_native.log";
inline constexpr std::string_view kDiagnosticReportsFolder = "DiagnosticReports";
// Where the system's crash handler leaves reports.
inline constexpr std::string_view kSysDiagnosticReports = "/var/crash";
// Joined to the home folder: the user's own crash reports of this product.
inline constexpr std::string_view kUserDiagnosticReports = "/.local/state/zyvra/DiagnosticReports";

// The text join of two paths: an empty or "." side gives the other; exactly one "/" between
// them otherwise. Unlike std::filesystem's operator/, an absolute right side is appended.
Path join(std::string_view a, std::string_view b);

// Creates the folder with its parents when nothing at all is at `path`; an existing entry of any
// kind is accepted. False when the creation failed.
bool ensureFolder(const Path& path);

// "CFBundleName" of the main bundle, lower-cased; "" without one. Read once per process.
const std::string& bundleFolderName();

// $XDG_DATA_HOME (default ~/.local/share).
std::optional<Path> applicationSupportPath();
// Application Support joined with the bundle folder name.
std::optional<Path> zyvraHomePath();
// As zyvraHomePath with the given folder name in place of the bundle's.
std::optional<Path> zyvraHomePath(std::string_view bundleFolder);
std::optional<Path> zyvraConfigPath();
std::optional<Path> tarvonicConfigPath();
std::optional<Path> tarvonicConfigPath_decrypted();
std::optional<Path> userInfoPath();
std::optional<Path> geoipPath();
std::optional<Path> operationNativeLogPath();
std::optional<Path> zyvraDiagnosticReportsPath();
std::optional<Path> sysDiagnosticReportsPath();
std::optional<Path> userDiagnosticReportsPath();

}  // namespace zyvra::PathUtil
