#include "dravik-tracing/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvonic::tracing {

namespace fs = std::filesystem;

namespace {

std::mutex g_stdout_mutex;

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes with SIGPIPE blocked on this thread, and takes back a SIGPIPE that the write raised,
// so a reader that went away can't end the process.
void write_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

  auto result = write_all(fd, data);

  if (!result && result.error().kind() == ErrorKind::BrokenPipe && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

class StdoutWriter final : public Writer {
 public:
  void write(std::string_view line) override { write_stdout(line); }
};

class TeeWriter final : public Writer {
 public:
  TeeWriter(fs::path log_path, std::uint64_t max_file_size, std::uint64_t max_files)
      : log_path_(std::move(log_path)), max_file_size_(max_file_size), max_files_(max_files) {}

  void write(std::string_view line) override {
    write_stdout(line);
    // One event at a time reaches the file, so two threads can't rotate it twice.
    std::lock_guard lock(mutex_);
    auto file = make_log_file_writer(log_path_, max_file_size_, max_files_);
    (void)file.write(line);
  }

 private:
  std::mutex mutex_;
  fs::path log_path_;
  std::uint64_t max_file_size_;
  std::uint64_t max_files_;
};

// Like create_directories, but every folder it makes gets kLogDirMode instead of 0777.
Result<void> create_log_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno(ENOTDIR));
  }
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kLogDirMode) != 0 && errno != EEXIST) {
      return fail(Error::from_errno(errno));
    }
  }
  return {};
}

// The number of a rotated file "<name>.<n>", n a decimal from 1 without leading zeros.
std::optional<std::uint64_t> rotated_number(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() + 1 || !entry.starts_with(name) || entry[name.size()] != '.') {
    return std::nullopt;
  }
  std::string_view digits = entry.substr(name.size() + 1);
  if (digits.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Only a regular file is a log file: a FIFO would block and a device can't be rotated. Non-blocking
// so that opening a FIFO can't hang; regular files ignore the flag. A link is never followed: the
// writer runs as root in a folder that its user may own.
int open_log_file(const fs::path& path, std::uint64_t& size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                  kLogFileMode);
  if (fd < 0) return -1;
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

}  // namespace

void write_stdout(std::string_view line) {
  std::lock_guard lock(g_stdout_mutex);
  write_without_sigpipe(STDOUT_FILENO, line);
}

std::shared_ptr<Writer> make_stdout_writer() { return std::make_shared<StdoutWriter>(); }

std::shared_ptr<Writer> make_tee_writer(fs::path log_path, std::uint64_t max_file_size,
                                        std::uint64_t max_files) {
  return std::make_shared<TeeWriter>(std::move(log_path), max_file_size, max_files);
}

LogFileWriter make_log_file_writer(const fs::path& log_path, std::uint64_t max_file_size,
                                   std::uint64_t max_files) {
  return LogFileWriter(log_path, max_file_size, max_files);
}

LogFileWriter::LogFileWriter(fs::path path, std::uint64_t max_file_size, std::uint64_t max_files)
    : path_(std::move(path)), max_file_size_(max_file_size), max_files_(max_files) {
  std::string name = path_.filename().string();
  if (name.empty() || name == "." || name == "..") {
    open_error_ = Error(ErrorKind::InvalidInput, "log path names no file");
    return;
  }
  fs::path dir = path_.parent_path();
  if (auto made = create_log_dirs(dir); !made) {
    open_error_ = made.error();
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto n = rotated_number(it->path().filename().string(), name)) rotated_.insert(*n);
  }
  fd_ = open_log_file(path_, size_);
  if (fd_ < 0) open_error_ = Error::from_errno(errno);
}

LogFileWriter::LogFileWriter(LogFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      max_file_size_(other.max_file_size_),
      max_files_(other.max_files_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      open_error_(std::move(other.open_error_)),
      rotated_(std::move(other.rotated_)) {}

LogFileWriter::~LogFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path LogFileWriter::rotated_path(std::uint64_t n) const {
  fs::path p = path_;
  p += fmt::format(".{}", n);
  return p;
}

Result<void> LogFileWriter::write(std::string_view line) {
  if (fd_ < 0) return fail(open_error_);
  // Strictly greater: a file of exactly the limit still takes one more line.
  if (size_ > max_file_size_) {
    if (auto rotated = rotate(); !rotated) return rotated;
  }
  auto written = write_all(fd_, line);
  if (!written) return written;
  size_ += line.size();
  return {};
}

Result<void> LogFileWriter::rotate() {
  ::close(fd_);
  fd_ = -1;
  open_error_ = Error(ErrorKind::Other, "log file rotation failed");

  // Shift the run 1..k-1 up by one, highest first, so no rename overwrites a file.
  std::uint64_t first_free = 1;
  while (rotated_.contains(first_free)) ++first_free;
  for (std::uint64_t n = first_free - 1; n >= 1; --n) {
    if (::rename(rotated_path(n).c_str(), rotated_path(n + 1).c_str()) != 0) {
      return fail(Error::from_errno(errno).context("rotate log file"));
    }
  }
  rotated_.insert(first_free);
  if (::rename(path_.c_str(), rotated_path(1).c_str()) != 0) {
    return fail(Error::from_errno(errno).context("rotate log file"));
  }
  rotated_.insert(1);

  fd_ = open_log_file(path_, size_);
  if (fd_ < 0) {
    open_error_ = Error::from_errno(errno);
    return fail(open_error_);
  }

  // Keep the newest max_files rotated files; a failed removal is retried at the next rotation.
  std::vector<std::uint64_t> kept;
  std::uint64_t position = 0;
  for (std::uint64_t n : rotated_) {
    if (position++ < max_files_ || ::unlink(rotated_path(n).c_str()) != 0) kept.push_back(n);
  }
  rotated_ = std::set<std::uint64_t>(kept.begin(), kept.end());
  return {};
}

}  // namespace tarvonic::tracing
