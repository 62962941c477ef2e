/*
 * Appends formatted log lines to a file, shifts older files to numbered names by size, and mirrors
 * lines the file accepted to an optional second handle. An entry goes from send through
 * validateSaveFile, which rotates the log or empties the mirror when either is past the maximum,
 * to saveToFile and write. Work on the log file runs under FileCoordinator's lock for its path,
 * taken once for the rotation and again for the write; work on the second handle runs on its own
 * serial queue. Names are resolved against an opened folder descriptor, and failures end as a
 * diagnostic line.
 */
#include "LoggerKit/file_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

#include "AppleExtension/bundle.hpp"
#include "AppleExtension/file_manager.hpp"
#include "LoggerKit/file_coordinator.hpp"
#include "common/unique_fd.hpp"

namespace zyvra::logger_kit {
namespace {

using apple_extension::FileHandle;
using tarvonic::common::UniqueFd;
namespace fs = std::filesystem;

constexpr std::string_view kAccessQueueLabel = "com.zyvra.logging.addtionFileHandle.accessQueue";
constexpr mode_t kLogFileMode = 0644;
// Work on the access queue is a seek and a write; the bound only keeps a stuck handle from
// holding the destination for good.
constexpr auto kAccessQueueBound = std::chrono::seconds(10);

std::string randomUuid() {
  std::random_device device;
  std::uint8_t bytes[16];
  for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  // Sets the version 4 and variant bits of a UUID: 0xAB at byte 6 becomes 0x4B, and 0xFF at byte 8
  // becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// The folder of `url`, opened without following a link at its own name. Errors as errno.
UniqueFd openFolder(const fs::path& url, int& err) {
  // A bare file name has an empty parent path, which open would refuse, so it stands for the
  // current folder.
  const fs::path folder = url.parent_path().empty() ? fs::path(".") : url.parent_path();
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  err = fd ? 0 : errno;
  return fd;
}

// A link counts as an entry even when its target is gone; a failed lookup of whatever kind counts
// as no entry.
bool entryExists(int folder, const fs::path& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Runs in place when already on the queue, because waiting there would wait for itself. Elsewhere
// it returns after the bound even if the work has not run, so whatever the work refers to must
// stay alive beyond this call.
void runOn(dispatch::Queue& queue, const std::function<void()>& work) {
  if (queue.isCurrent()) {
    work();
    return;
  }
  queue.submit(work).wait_for(kAccessQueueBound);
}

}  // namespace

// Without a url the given label is ignored and a random one is used. The base is initialised first
// and only tests url, so url is still intact when logFileURL takes it.
FileDestination::FileDestination(std::optional<fs::path> url, std::string label)
    : BaseDestination(url ? std::move(label) : randomUuid()),
      logFileURL(url ? std::move(url) : defaultLogFileURL()) {}

std::optional<fs::path> FileDestination::defaultLogFileURL() {
  const auto caches = apple_extension::file_manager::cachesDirectory();
  if (!caches) return std::nullopt;
  fs::path folder = caches->urlPath(false);
  const auto executable =
      apple_extension::Bundle::main()->stringForInfoDictionaryKey("CFBundleExecutable");
  if (executable && !executable->empty()) {
    std::error_code ec;
    // The executable's own subfolder is used only once it exists; if it can't be made, the log
    // goes directly into the caches folder.
    fs::create_directories(folder / *executable, ec);
    if (ec) {
      logging::printDiagnostic("Warning! Could not create folder /Library/Caches/" + *executable);
    } else {
      folder /= *executable;
    }
  }
  return folder / kDefaultLogFileName;
}

void FileDestination::setColored(bool on) {
  colored_ = on;
  static constexpr const char* kColors[] = {"251m", "35m", "38m", "178m", "197m"};
  reset = on ? "\x1b[0m" : "";
  escape = on ? "\x1b[38;5;" : "";
  // Indexed by the level's numeric value in formatMessage, where $C joins escape and this entry:
  // index 1 gives the escape prefix followed by 35m. Switched off, all parts are empty and $C and
  // $c add nothing.
  for (int i = 0; i < 5; ++i) levelColor[i] = on ? kColors[i] : "";
}

const std::shared_ptr<dispatch::Queue>& FileDestination::accessQueue() {
  std::call_once(accessQueueOnce_, [this] {
    accessQueue_ = dispatch::SerialQueue::make(std::string(kAccessQueueLabel));
  });
  return accessQueue_;
}

fs::path FileDestination::rotatedPath(const fs::path& url, int index) {
  fs::path name = url.stem();
  name += "." + std::to_string(index) + ".";
  const std::string extension = url.extension().string();
  // extension() keeps its leading dot, which name already ends with: a.b.log with index 1 gives
  // a.b.1.log.
  name += extension.empty() ? extension : extension.substr(1);
  return url.parent_path() / name;
}

// Returns the formatted line whether or not it reached the file; nullopt means that formatting
// failed and nothing was written.
std::optional<std::string> FileDestination::send(const logging::Entry& entry) {
  auto line = formatMessage(entry);
  if (!line) return std::nullopt;
  validateSaveFile(*line);
  return line;
}

// Only a log with more than one file is rotated; with one file it grows without limit. A rotation
// that fails does not stop the line from being saved.
bool FileDestination::validateSaveFile(const std::string& str) {
  if (logFileAmount > 1) {
    if (!logFileURL) return false;
    // The guard ends with this block, before write takes the lock for the same path.
    auto guard = FileCoordinator::lock(*logFileURL);
    int err = 0;
    UniqueFd folder = openFolder(*logFileURL, err);
    struct stat st {};
    if (!folder) {
      // A missing folder only means that there is nothing to rotate yet; write creates it later.
      if (err != ENOENT) logging::printDiagnostic("validateSaveFile error: " + errnoText(err));
    } else if (::fstatat(folder.get(), logFileURL->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
               0) {
      if (errno != ENOENT) logging::printDiagnostic("validateSaveFile error: " + errnoText(errno));
    } else if (logFileMaxSize < 0 || static_cast<std::uint64_t>(st.st_size) >
                                         static_cast<std::uint64_t>(logFileMaxSize)) {
      // Reached when the size is above the maximum, not equal to it: with a maximum of 10, a file
      // of 10 bytes stays and one of 14 is rotated. A negative maximum is tested before the
      // unsigned cast, which would turn it into a huge limit, and so rotates even an empty file.
      rotateFile(*logFileURL);
    }
  }
  if (addtionFileHandle) {
    runOn(*accessQueue(), [this] {
      struct stat st {};
      const std::int64_t size =
          ::fstat(addtionFileHandle->fileDescriptor(), &st) == 0 ? st.st_size : 0;
      // A handle whose size can't be read counts as empty and is left alone unless the maximum is
      // negative.
      if (size <= logFileMaxSize) return;
      try {
        addtionFileHandle->truncateFile(0);
      } catch (const std::system_error& e) {
        logging::printDiagnostic(std::string(kMessagePrefix) +
                                 "could not truncate addtionFileHandle: " + e.what() + ".");
      }
    });
  }
  return saveToFile(str);
}

void FileDestination::rotateFile(const fs::path& url) {
  int err = 0;
  UniqueFd folder = openFolder(url, err);
  auto fail = [](const std::string& what, int error) {
    logging::printDiagnostic("rotateFile error: " + what + ": " + errnoText(error));
  };
  if (!folder) return fail(url.parent_path().string(), err);
  // Goes from the highest index down so that each rename finds its target free. With three files,
  // .2 is removed, .1 becomes .2, and the current log becomes .1 after the loop. The first failure
  // ends the rotation with the current log still in place, ready for the next line.
  for (int n = logFileAmount - 1; n >= 1; --n) {
    const fs::path from = rotatedPath(url, n).filename();
    if (!entryExists(folder.get(), from)) continue;
    if (n == logFileAmount - 1) {
      if (::unlinkat(folder.get(), from.c_str(), 0) != 0) return fail(from.string(), errno);
    } else {
      const fs::path to = rotatedPath(url, n + 1).filename();
      if (::renameat(folder.get(), from.c_str(), folder.get(), to.c_str()) != 0) {
        return fail(from.string(), errno);
      }
    }
  }
  const fs::path first = rotatedPath(url, 1).filename();
  if (::renameat(folder.get(), url.filename().c_str(), folder.get(), first.c_str()) != 0) {
    fail(url.filename().string(), errno);
  }
}

bool FileDestination::saveToFile(const std::string& str) {
  if (!logFileURL) return false;
  return write(str + "\n", *logFileURL);
}

bool FileDestination::write(const std::string& data, const fs::path& url) {
  auto guard = FileCoordinator::lock(url);
  bool success = false;
  try {
    std::error_code ec;
    // The error is dropped here because openFolder then fails and reports it.
    if (!url.parent_path().empty()) fs::create_directories(url.parent_path(), ec);
    int err = 0;
    UniqueFd folder = openFolder(url, err);
    if (!folder) throw std::system_error(err, std::system_category(), "open folder");
    // O_NONBLOCK keeps the open from hanging on a pipe that has no reader, before the file type
    // can be checked below.
    const int fd =
        ::openat(folder.get(), url.filename().c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLogFileMode);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "open");
    FileHandle handle(fd);
    struct stat st {};
    // Only a plain file of its own: no device or pipe, and no second name of another file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
      // Thrown to reach the catch below, which prints the path and not this text.
      throw std::system_error(EPERM, std::system_category(), "not a plain file");
    }
    // A new log is readable by its folder's owner even when made under a strict umask (the
    // daemon's unit sets 077, and its log lives in the user's folder).
    if (st.st_size == 0 && (st.st_mode & 0777) != kLogFileMode) ::fchmod(fd, kLogFileMode);
    write(data, handle, true);
    success = true;
  } catch (const std::system_error&) {
    logging::printDiagnostic(std::string(kMessagePrefix) + "could not write to file " +
                             url.string() + ".");
  }
  if (success && addtionFileHandle) {
    // Copies the line and shares the handle, since runOn may stop waiting before this work has
    // run. A failure here leaves the result true, as that speaks for the log file alone.
    runOn(*accessQueue(), [this, data, mirror = addtionFileHandle] {
      try {
        write(data, *mirror, false);
      } catch (const std::system_error& e) {
        logging::printDiagnostic(std::string(kMessagePrefix) +
                                 "could not write to addtionFileHandle: " + e.what() + ".");
      }
    });
  }
  return success;
}

void FileDestination::write(const std::string& data, FileHandle& handle, bool closeWhenFinish) {
  // The log file is opened for appending, but the mirror handle comes from outside; without the
  // seek its earlier content could be overwritten.
  handle.seekToFileEnd();
  handle.writeData(data);
  if (syncAfterEachWrite) handle.sync();
  if (closeWhenFinish) handle.closeFileHandle();
}

// Removes the current log only, not its rotated files. A missing URL, folder or file counts as
// success, since nothing is left to delete.
bool FileDestination::deleteLogFile() {
  if (!logFileURL) return true;
  auto guard = FileCoordinator::lock(*logFileURL);
  int err = 0;
  UniqueFd folder = openFolder(*logFileURL, err);
  if (!folder && err == ENOENT) return true;
  if (folder &&
      (::unlinkat(folder.get(), logFileURL->filename().c_str(), 0) == 0 || errno == ENOENT)) {
    return true;
  }
  logging::printDiagnostic(std::string(kMessagePrefix) + "could not remove file " +
                           logFileURL->string() + ".");
  return false;
}

}  // namespace zyvra::logger_kit
