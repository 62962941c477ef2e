#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>

#include "common/error.hpp"

namespace tarvonic::tracing {

// The output of the log pipeline: gets every line that passed the filter, whole and formatted.
class Writer {
 public:
  virtual ~Writer() = default;
  // Failures are dropped: logging never fails the caller.
  virtual void write(std::string_view line) = 0;
};

// Writes the line to standard output whole, one writer at a time across the process. A closed
// pipe on the other end is ignored, never a signal that ends the process.
void write_stdout(std::string_view line);

std::shared_ptr<Writer> make_stdout_writer();

inline constexpr std::uint64_t kDefaultMaxFileSize = 1048576;
inline constexpr std::uint64_t kDefaultMaxFiles = 3;

// Folders and the log file are made without write access for others: the daemon that writes
// them runs as root.
inline constexpr unsigned kLogDirMode = 0755;
inline constexpr unsigned kLogFileMode = 0644;

// The file output for one event: the log file opened for appending (folders and the file made
// when missing) and the rotated files "<name>.<n>" beside it, closed again when destroyed.
class LogFileWriter {
 public:
  LogFileWriter(LogFileWriter&& other) noexcept;
  LogFileWriter& operator=(LogFileWriter&&) = delete;
  ~LogFileWriter();

  bool is_open() const { return fd_ >= 0; }

  // Rotates first when the file is already larger than the limit, then appends the line in one
  // write. After a failed rotation the line is not written.
  Result<void> write(std::string_view line);

 private:
  friend LogFileWriter make_log_file_writer(const std::filesystem::path&, std::uint64_t,
                                            std::uint64_t);
  LogFileWriter(std::filesystem::path path, std::uint64_t max_file_size, std::uint64_t max_files);

  Result<void> rotate();
  std::filesystem::path rotated_path(std::uint64_t n) const;

  std::filesystem::path path_;
  std::uint64_t max_file_size_;
  std::uint64_t max_files_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  Error open_error_{ErrorKind::Other, "log file is not open"};
  std::set<std::uint64_t> rotated_;
};

// A writer that can't open its file (no file name, a folder in the way, no permission) is
// returned closed; its write fails and the next event tries again.
LogFileWriter make_log_file_writer(const std::filesystem::path& log_path,
                                   std::uint64_t max_file_size, std::uint64_t max_files);

// Standard output, then the rotated log file, for every line; the file is opened anew for each
// line so a removed or moved file is recreated.
std::shared_ptr<Writer> make_tee_writer(std::filesystem::path log_path, std::uint64_t max_file_size,
                                        std::uint64_t max_files);

}  // namespace tarvonic::tracing
