/*
 * Runs a report collection as one job on the global queue: the destination is emptied, both source
 * folders are scanned and sorted, a selection is made, and the chosen files are copied under their
 * own names. Emptying has to come first, because the copy step refuses a name that already exists.
 * Failures are swallowed along the way, so the completion is posted to the main queue whatever the
 * outcome. prepareReports takes the same path and blocks on a promise that the completion fulfils.
 */
#include "Utils/diagnostic_reporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Dispatch/global_queue.hpp>
#include <Dispatch/main_queue.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <future>
#include <memory>
#include <string>

#include "Utils/path_util.hpp"
#include "Utils/routine_log.hpp"

namespace zyvra::DiagnosticReporter {
namespace {

namespace fs = std::filesystem;

// Lowers the name first because kProductWord is lower case, so "ZYVRA_1.crash" matches too. The
// cast to unsigned char is needed: tolower is undefined for negative char values.
bool qualifies(const Path& entry) {
  std::string name = entry.filename().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.find(kProductWord) != std::string::npos;
}

// A regular file of this user, looked at without following a link: the system folder is
// writable by everyone, so anything else in it may point at another user's files.
bool ownRegularFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// A first filter at listing time; copyReport repeats the test on the open descriptor, since the
// path may name another file by then.
bool isOwnRegularFile(const Path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && ownRegularFile(info);
}

// Copies one report through descriptors opened without following links, checked again once
// open; an existing name at the destination stays.
bool copyReport(const Path& from, const Path& to) {
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat info {};
  bool copied = ::fstat(in, &info) == 0 && ownRegularFile(info);
  // The destination is created only after the source has passed its check. Mode 0600 keeps the
  // copy readable by its owner alone.
  const int out =
      copied ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  // A rejected source leaves out at -1, so this one test covers both failures and skips the loop.
  copied = out >= 0;
  char buffer[65536];
  while (copied) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      copied = false;
      break;
    }
    // A write may take fewer bytes than offered: if 4096 of 65536 are taken, the next call starts
    // at offset 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // The break leaves the inner loop only; the cleared flag is what ends the outer one.
        copied = false;
        break;
      }
      done += w;
    }
  }
  ::close(in);
  // Closing can still report a write error, so it counts towards the result. A partial copy is
  // removed, and since out is valid only for a file created here, an older file of that name is
  // not touched.
  if (out >= 0) {
    if (::close(out) != 0) copied = false;
    if (!copied) ::unlink(to.c_str());
  }
  return copied;
}

// A missing path and a folder that cannot be made both become nullopt, which qualifyingReports
// turns into an empty list.
std::optional<Path> ensuredFolder(const std::optional<Path>& folder) {
  if (!folder || !PathUtil::ensureFolder(*folder)) return std::nullopt;
  return folder;
}

void emptyFolder(const Path& folder) {
  std::error_code ec;
  // Paths are gathered before anything is deleted, because it is unspecified whether a running
  // directory iterator notices removals.
  std::vector<Path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    std::error_code ignored;
    // Each entry has its own error code, so one that cannot be removed does not stop the rest. A
    // symbolic link is removed itself, not its target.
    fs::remove_all(entry, ignored);
  }
}

std::vector<std::string> listingNames(const Path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

void collect(std::optional<int> maxCount, const ReportFolders& folders) {
  auto destination = ensuredFolder(folders.destination);
  if (!destination) return;
  emptyFolder(*destination);
  const auto selected = selectReports(qualifyingReports(ensuredFolder(folders.system)),
                                      qualifyingReports(ensuredFolder(folders.user)), maxCount);
  if (selected.empty()) return;
  for (const auto& report : selected) {
    // Fails for a name already copied: the system's report stays.
    (void)copyReport(report, *destination / report.filename());
  }
  // The folder is listed again so the log shows what really arrived, without the copies that
  // failed.
  const auto names = listingNames(*destination);
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  logRoutine(logger_kit::Level::debug, "DiagnosticReporter",
             "moveDiagnosticReportsFiles(maxCount:completion:)",
             "DiagnosticReports files in Zyvra is: [" + joined + "]");
}

}  // namespace

ReportFolders ReportFolders::standard() {
  return {Path(PathUtil::kSysDiagnosticReports), PathUtil::userDiagnosticReportsPath(),
          PathUtil::zyvraDiagnosticReportsPath()};
}

std::vector<Path> qualifyingReports(const std::optional<Path>& folder) {
  // Listing the folder needs read permission and examining its entries needs search permission.
  if (!folder || ::access(folder->c_str(), R_OK | X_OK) != 0) return {};
  struct Entry {
    Path path;
    std::optional<fs::file_time_type> modified;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!qualifies(it->path()) || !isOwnRegularFile(it->path())) continue;
    std::error_code timeError;
    auto modified = fs::last_write_time(it->path(), timeError);
    entries.push_back({it->path(), timeError ? std::nullopt : std::optional(modified)});
  }
  // An entry without a date goes after every dated one, so the order stays a strict one.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Two undated entries compare as equal, and the stable sort then keeps their listing order.
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    return *a.modified > *b.modified;
  });
  std::vector<Path> paths;
  for (auto& entry : entries) paths.push_back(std::move(entry.path));
  return paths;
}

std::vector<Path> selectReports(const std::vector<Path>& system, const std::vector<Path>& user,
                                std::optional<int> maxCount) {
  std::vector<Path> selected;
  const auto appendFirst = [&selected](const std::vector<Path>& from, std::size_t count) {
    selected.insert(selected.end(), from.begin(),
                    from.begin() + static_cast<std::ptrdiff_t>(std::min(count, from.size())));
  };
  // Without a usable limit both lists are taken whole.
  if (!maxCount || *maxCount <= 0) {
    appendFirst(system, system.size());
    appendFirst(user, user.size());
    return selected;
  }
  const auto limit = static_cast<std::size_t>(*maxCount);
  appendFirst(system, limit);
  // User reports fill what is left: with a limit of 10 and 7 system reports, 3 user reports
  // follow. The test also keeps the unsigned subtraction from wrapping when there are more system
  // reports than the limit.
  if (limit > system.size()) appendFirst(user, limit - system.size());
  return selected;
}

void moveDiagnosticReportsFiles(std::optional<int> maxCount, std::function<void()> completion,
                                std::function<ReportFolders()> folders) {
  dispatch::globalQueue()->async(
      [maxCount, completion = std::move(completion), folders = std::move(folders)] {
        try {
          // The folders are asked for here, inside the try, so they reflect the moment of the run
          // and an exception from them is caught too.
          collect(maxCount, folders());
        } catch (...) {
          // Nothing of a failed collection reaches the caller; the completion still runs.
        }
        dispatch::mainQueue()->async([completion] {
          if (completion) completion();
        });
      });
}

bool prepareReports(std::chrono::milliseconds timeout, std::function<ReportFolders()> folders) {
  // The promise is shared because the job may finish after a timeout has returned from this
  // function; it must still have something valid to set.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  moveDiagnosticReportsFiles(
      kPrepareReportsLimit, [done] { done->set_value(); }, std::move(folders));
  // A timeout stops the waiting, not the collection. On the main queue this wait would block the
  // very queue that has to run the completion.
  return future.wait_for(timeout) == std::future_status::ready;
}

}  // namespace zyvra::DiagnosticReporter
