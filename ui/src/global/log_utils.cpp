/*
 * Builds the diagnostics zip from reports, a redacted configuration and size-limited logs.
 * getLogsZip first lets the host refresh its reports and then calls writeLogsZip, which gathers
 * the paths and feeds them to one ZipWriter. libzip reads file members only when the archive is
 * closed, so the sources must stay in place until ZipWriter::close returns. An exception before
 * that unwinds through the ZipWriter destructor, which discards the archive and deletes the file.
 */
#include "global/log_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "config/path_constant.hpp"
#include "global/core_config_redaction.hpp"
#include "global/logger_manager.hpp"
#include "platform/platform_native_utils.hpp"
#include "tools/file_utils.hpp"
#include "zyvra/builtin_aes.hpp"

namespace appcore::global {
namespace fs = std::filesystem;

namespace {

// Multiplied before dividing to stay in whole numbers: 15728640 * 11 / 10 is exactly 17301504. The
// slack admits a log that has run a little past its limit.
constexpr std::int64_t kVpnLogBound = LogUtils::kVpnLogMaxLength * 11 / 10;       // 17301504
constexpr std::int64_t kOperationLogBound = LoggerManager::kMaxLength * 11 / 10;  // 5767168

[[noreturn]] void fail(const std::string& what) { throw tools::FileError(what); }

// One archive being written; discarded unless closed.
class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path) : path_(path) {
    // Made 0600 first: libzip gives its replacement the mode of the file it replaces.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create " + path.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
    int error = 0;
    archive_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // A failure here must clean up by hand: the destructor does not run for an object whose
    // constructor throws.
    if (!archive_) {
      zip_error_t details;
      zip_error_init_with_code(&details, error);
      const std::string text = zip_error_strerror(&details);
      zip_error_fini(&details);
      ::unlink(path.c_str());
      fail("cannot create " + path.string() + ": " + text);
    }
  }
  ~ZipWriter() {
    // Null after a successful close, so a finished zip is kept.
    if (archive_) {
      zip_discard(archive_);
      ::unlink(path_.c_str());
    }
  }

  void addFolder(const fs::path& folder, const std::string& name) {
    std::set<std::pair<dev_t, ino_t>> path;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return;
    // The top folder counts as visited too, so a link back to it from below is not followed.
    path.insert({info.st_dev, info.st_ino});
    addChildren(folder, name, path);
  }

  void addFile(const fs::path& file, const std::string& name, const struct stat& info) {
    if (!S_ISREG(info.st_mode)) fail("cannot add " + file.string() + ": not a regular file");
    // Opened now, so an unreadable member is named here rather than when the archive closes.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read " + file.string() + ": " + std::strerror(errno));
    ::close(fd);
    // Offset 0 and length -1 take the whole file. The bytes are read at zip_close, so a file that
    // vanishes before then makes close fail.
    zip_source_t* source = zip_source_file(archive_, file.c_str(), 0, -1);
    if (!source) fail("cannot read " + file.string() + ": " + zip_strerror(archive_));
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // zip_file_add takes over the source only on success; after a failure it still belongs to this
    // method and must be freed.
    if (index < 0) {
      zip_source_free(source);
      fail("cannot add " + name + ": " + zip_strerror(archive_));
    }
    describe(index, info);
  }

  // A member made in memory; the archive keeps its own copy of the bytes.
  void addBytes(const std::string& bytes, const std::string& name, const struct stat& info) {
    // malloc(0) may return null, which would look like running out of memory; asking for one byte
    // avoids that for empty content.
    void* data = std::malloc(std::max<std::size_t>(bytes.size(), 1));
    if (!data) fail("cannot add " + name + ": out of memory");
    std::memcpy(data, bytes.data(), bytes.size());
    // The source owns and frees the copy.
    zip_source_t* copy = zip_source_buffer(archive_, data, bytes.size(), 1);
    if (!copy) {
      std::free(data);
      fail("cannot add " + name + ": " + zip_strerror(archive_));
    }
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), copy, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(copy);
      fail("cannot add " + name + ": " + zip_strerror(archive_));
    }
    describe(index, info);
  }

  void close() {
    // On success libzip frees the handle, so it is cleared below to keep the destructor from using
    // it again. On failure the handle stays valid, and its error text is copied before the
    // exception unwinds.
    if (zip_close(archive_) != 0) {
      const std::string text = zip_strerror(archive_);
      fail("cannot write " + path_.string() + ": " + text);  // the destructor discards it
    }
    archive_ = nullptr;
    ::chmod(path_.c_str(), 0600);
  }

 private:
  // Unix attributes keep the mode in the upper 16 bits: a regular file with mode 0100600 (hex
  // 8180) is stored as hex 81800000.
  void describe(zip_int64_t index, const struct stat& info) {
    zip_file_set_mtime(archive_, static_cast<zip_uint64_t>(index), info.st_mtime, 0);
    zip_file_set_external_attributes(archive_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(info.st_mode) << 16);
  }

  // Depth first in name order; a folder met again below itself (a link loop) is skipped.
  void addChildren(const fs::path& folder, const std::string& name,
                   std::set<std::pair<dev_t, ino_t>>& path) {
    // Gathered and sorted first, because a directory iterator gives its entries in no fixed order.
    std::vector<fs::path> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
      children.push_back(entry.path());
    if (error) fail("cannot list " + folder.string() + ": " + error.message());
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
      struct stat info {};
      if (::stat(child.c_str(), &info) != 0) continue;  // a dangling link
      const std::string member = name + "/" + child.filename().string();
      if (!S_ISDIR(info.st_mode)) {
        addFile(child, member, info);
        continue;
      }
      // The set holds only the folders on the way down to here. Each is removed again after its
      // children, so a folder linked from two siblings is packed twice, while a link to an
      // ancestor is skipped.
      if (!path.insert({info.st_dev, info.st_ino}).second) continue;
      const zip_int64_t index = zip_dir_add(archive_, member.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) fail("cannot add " + member + ": " + zip_strerror(archive_));
      describe(index, info);
      addChildren(child, member, path);
      path.erase({info.st_dev, info.st_ino});
    }
  }

  fs::path path_;
  zip_t* archive_ = nullptr;
};

// The file's status through links; false when nothing is there.
bool statOf(const fs::path& file, struct stat& info) { return ::stat(file.c_str(), &info) == 0; }

std::function<bool(const fs::path&)> atMost(std::int64_t bound) {
  return [bound](const fs::path& file) {
    struct stat info {};
    // A file that cannot be examined is refused, the same as one over the bound.
    return statOf(file, info) && info.st_size <= bound;
  };
}

// The core's file with its passwords and tokens replaced by their lengths; a file that cannot be
// read as a configuration is left out rather than sent as it is.
void addRedactedCoreConfig(ZipWriter& zip, const fs::path& file) {
  struct stat info {};
  if (!statOf(file, info)) return;
  if (!S_ISREG(info.st_mode)) fail("cannot add " + file.string() + ": not a regular file");
  const auto redacted = redactedCoreConfig(tools::FileUtils::readFile(file), zyvra::kBuiltinAesKey,
                                           APPCORE_CONNECT_AES_OFFSET);
  // The member takes its mtime and mode from the original file, though its bytes come from memory.
  if (redacted) zip.addBytes(*redacted, file.filename().string(), info);
}

}  // namespace

std::vector<fs::path> LoggerManagerExt::getLatestRotationLogFiles(
    const fs::path& folder, const std::function<bool(const fs::path&)>& accept) {
  std::vector<fs::path> found;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return found;
  const std::string current = std::string(LogUtils::kVpnLogName) + ".log";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name != current && name.find(LogUtils::kVpnLogName) != std::string::npos) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  // The current log comes first, then one other at most: of "vpnLog.1.log" and "vpnLog.2.log" only
  // the first is tried. If accept refuses it, the next is not taken in its place.
  std::vector<std::string> candidates{current};
  if (!names.empty()) candidates.push_back(names.front());
  for (const auto& name : candidates) {
    const fs::path file = folder / name;
    if (fs::exists(file, error) && accept(file)) found.push_back(file);
  }
  return found;
}

// zipName is taken by value so that it lives in the coroutine while the host is awaited.
QCoro::Task<fs::path> LogUtils::getLogsZip(std::string zipName) {
  auto prepare = platform::PlatformNativeUtils::prepareDiagnosticReports();
  co_await std::move(prepare);
  co_return writeLogsZip(zipName);
}

fs::path LogUtils::writeLogsZip(const std::string& zipName) {
  using config::PathConstant;
  const fs::path folder = PathConstant::configDirPath();
  const fs::path zipPath = folder / zipName;
  ZipWriter zip(zipPath);
  for (const fs::path reports :
       {PathConstant::iosTunnelPerformancePath(), PathConstant::macDiagnosticReportsPath()}) {
    struct stat info {};
    if (statOf(reports, info) && S_ISDIR(info.st_mode)) {
      zip.addFolder(reports, reports.filename().string());
    }
  }
  addRedactedCoreConfig(zip, PathConstant::configFilePath());
  std::vector<fs::path> files{PathConstant::operationNativeLogPath()};
  for (const auto& log : LoggerManagerExt::getLatestRotationLogFiles(folder, atMost(kVpnLogBound)))
    files.push_back(log);
  std::vector<fs::path> operationLogs;
  try {
    operationLogs = LoggerManager::instance().getLastOperationLogs();
  } catch (const std::logic_error&) {
    // the operation log was never opened: there is none to add
  }
  const auto small = atMost(kOperationLogBound);
  for (const auto& log : operationLogs) {
    if (small(log)) files.push_back(log);
  }
  for (const auto& file : files) {
    struct stat info {};
    // A log that is missing is passed over, but one that exists and cannot be read ends the whole
    // bundle. Each goes in under its bare name; zip_file_add refuses a name already present, so
    // the names must differ.
    if (statOf(file, info)) zip.addFile(file, file.filename().string(), info);
  }
  zip.close();
  return zipPath;
}

std::string LogUtils::logsZipName(const std::tm& local) {
  // Fixed widths and separators: 2025-1-11 and 2025-11-1 must not give one name.
  char name[64];
  // tm_year counts from 1900 and tm_mon from 0: 125 and 0 on day 11 give "2025-01-11".
  std::snprintf(name, sizeof name, "logs_%04d-%02d-%02d_%02d-%02d-%02d.zip", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return name;
}

}  // namespace appcore::global
