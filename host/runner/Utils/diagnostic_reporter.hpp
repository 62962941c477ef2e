#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

// Fills the configuration folder's "DiagnosticReports" with the newest crash reports of this
// product's processes, for the support bundle.
namespace zyvra::DiagnosticReporter {

using Path = std::filesystem::path;

inline constexpr int kPrepareReportsLimit = 10;
// Part of the name of every report of this product (lower case).
inline constexpr std::string_view kProductWord = "zyvra";

// Where reports come from and go; each folder is created when missing, and none (or a folder
// that cannot be made) contributes nothing.
struct ReportFolders {
  std::optional<Path> system;
  std::optional<Path> user;
  std::optional<Path> destination;

  // The system's crash folder and PathUtil's, read when the collection runs.
  static ReportFolders standard();
};

// The qualifying entries of `folder`, newest first; empty when it is missing or unreadable.
std::vector<Path> qualifyingReports(const std::optional<Path>& folder);
// System reports first, whatever their dates; `maxCount` absent or below 1 is no limit.
std::vector<Path> selectReports(const std::vector<Path>& system, const std::vector<Path>& user,
                                std::optional<int> maxCount);

// Returns at once; the collection runs on the global queue and `completion` then runs once on
// the main queue.
void moveDiagnosticReportsFiles(std::optional<int> maxCount, std::function<void()> completion,
                                std::function<ReportFolders()> folders = &ReportFolders::standard);

// The collection with the limit of 10; returns once its completion has run on the main queue,
// false when that took longer than `timeout`. Never call it on the main queue.
bool prepareReports(std::chrono::milliseconds timeout = std::chrono::seconds(60),
                    std::function<ReportFolders()> folders = &ReportFolders::standard);

}  // namespace zyvra::DiagnosticReporter
