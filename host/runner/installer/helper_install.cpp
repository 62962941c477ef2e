// zyvra-helper-install: run as root by the elevator, puts the shipped daemon and its units in
// place, allows the calling user, starts the daemon's socket and enables the service, so that it
// runs at boot and repairs the DNS a crash left behind.
//
//   zyvra-helper-install install --source=DIR [--root=DIR]
//
// Under a root other than "/" the units are enabled inside that tree alone (systemctl --root),
// and the machine's own service manager is never asked to do anything.
//
// Its exit codes are those the application's message table knows.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <zyvra/ipc/layout.hpp>

#include "common/process.hpp"

namespace {

namespace fs = std::filesystem;

enum Code : int {
  kOk = 0,
  kUsage = 1,
  kCopyFailed = 2,
  kNotRoot = 4,
  kBadSource = 5,
  kUnitsMissing = 6,
  kSystemctlFailed = 7,
  kUnitMasked = 9,
  kBadUnit = 10,
};

struct Failure {
  int code;
  std::string text;
};

constexpr auto kSystemctlLimit = std::chrono::seconds(60);

const std::string& label() {
  static const std::string text(zyvra::ipc::kHelperIdentifier);
  return text;
}

fs::path under(const fs::path& root, std::string_view path) {
  return root / fs::path(path).relative_path();
}

// The whole of a regular file, never through a link.
std::optional<std::string> readRegular(const fs::path& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = EINVAL;
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return data;
}

// Written beside the target and renamed over it, so a running daemon keeps its old file whole.
std::optional<Failure> writeFile(const fs::path& target, const std::string& data, mode_t mode) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Failure{kCopyFailed, "cannot make " + target.parent_path().string()};
  const fs::path temporary = target.string() + ".new-" + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failure{kCopyFailed, "cannot create " + temporary.string()};
  bool ok = true;
  for (std::size_t done = 0; ok && done < data.size();) {
    const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += static_cast<std::size_t>(wrote);
  }
  ok = ok && ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return Failure{kCopyFailed, "cannot write " + target.string() + ": " + std::strerror(errno)};
  }
  return std::nullopt;
}

// A unit is masked when its name is linked to /dev/null in the admin's or the runtime folder.
bool masked(const fs::path& root, const std::string& unit) {
  for (const char* folder : {"etc/systemd/system", "run/systemd/system"}) {
    std::error_code ec;
    const fs::path link = root / folder / unit;
    if (!fs::is_symlink(fs::symlink_status(link, ec))) continue;
    if (fs::read_symlink(link, ec) == "/dev/null") return true;
  }
  return false;
}

// Its messages go to our standard error, which the application keeps.
std::optional<Failure> systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  tarvonic::common::ProcessOptions options;
  options.stdout_to = tarvonic::common::Stream::inherit;
  options.stderr_to = tarvonic::common::Stream::inherit;
  const auto run = tarvonic::common::run_process(argv, kSystemctlLimit, options);
  if (!run) return Failure{kSystemctlFailed, "systemctl cannot be started"};
  if (run->timed_out) return Failure{kSystemctlFailed, "systemctl did not finish"};
  if (run->exit_status != 0) {
    std::string command = "systemctl";
    for (const auto& a : arguments) command += " " + a;
    return Failure{kSystemctlFailed, command + " failed"};
  }
  return std::nullopt;
}

// The caller's uid joins the allowed ones; the file stays root's, one uid a line.
std::optional<Failure> allowCaller(const fs::path& root) {
  const char* text = std::getenv("PKEXEC_UID");
  if (text == nullptr) return std::nullopt;  // root itself, who is always allowed
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || uid > 0xfffffffeUL) {
    return Failure{kCopyFailed, "PKEXEC_UID is not a uid"};
  }
  const fs::path file = under(root, zyvra::ipc::kAllowedUidsPath);
  std::set<std::string> uids;
  std::string kept;
  int error = 0;
  if (auto existing = readRegular(file, error)) {
    std::istringstream lines(*existing);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || !uids.insert(line).second) continue;
      kept += line + "\n";
    }
  }
  const std::string caller = std::to_string(uid);
  if (uids.count(caller)) return std::nullopt;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0755);
  return writeFile(file, kept + caller + "\n", 0644);
}

std::optional<Failure> install(const fs::path& source, const fs::path& root) {
  if (::geteuid() != 0) return Failure{kNotRoot, "the installer must run as root"};
  int error = 0;
  const auto daemon = readRegular(source / label(), error);
  if (!daemon) {
    return Failure{kBadSource, "the shipped daemon is no regular file: " +
                                   (source / label()).string() + ": " + std::strerror(error)};
  }
  struct Unit {
    std::string name;
    std::string_view target;
    std::string_view section;
    std::string text;
  };
  Unit units[] = {{label() + ".socket", zyvra::ipc::kSocketUnitPath, "[Socket]", {}},
                  {label() + ".service", zyvra::ipc::kServiceUnitPath, "[Service]", {}}};
  for (auto& unit : units) {
    auto text = readRegular(source / unit.name, error);
    if (!text) return Failure{kUnitsMissing, "the unit " + unit.name + " is not shipped"};
    if (text->find(unit.section) == std::string::npos) {
      return Failure{kBadUnit, "the unit " + unit.name + " has no " + std::string(unit.section)};
    }
    unit.text = std::move(*text);
    if (masked(root, unit.name))
      return Failure{kUnitMasked, "the unit " + unit.name + " is masked"};
  }

  const fs::path executable = under(root, zyvra::ipc::kHelperExecutablePath);
  if (auto failed = writeFile(executable, *daemon, 0755)) return failed;
  for (const auto& unit : units) {
    if (auto failed = writeFile(under(root, unit.target), unit.text, 0644)) return failed;
  }
  if (auto failed = allowCaller(root)) return failed;
  const std::string socket = label() + ".socket";
  const std::string service = label() + ".service";
  if (root != fs::path("/"))
    return systemctl({"--root=" + root.string(), "enable", socket, service});
  if (auto failed = systemctl({"daemon-reload"})) return failed;
  if (auto failed = systemctl({"enable", "--now", socket})) return failed;
  // Enabled, not started: the socket starts it for the first client, and the boot after a crash.
  return systemctl({"enable", service});
}

std::optional<std::string> option(std::string_view argument, std::string_view name) {
  if (argument.substr(0, name.size()) != name) return std::nullopt;
  return std::string(argument.substr(name.size()));
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(022);
  std::optional<fs::path> source;
  fs::path root = "/";
  bool installing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "install") {
      installing = true;
    } else if (auto value = option(argument, "--source=")) {
      source = *value;
    } else if (auto value = option(argument, "--root=")) {
      root = fs::path(*value).lexically_normal();
    } else {
      std::cerr << "unknown argument: " << argument << "\n";
      return kUsage;
    }
  }
  if (!installing || !source || !source->is_absolute() || !root.is_absolute()) {
    std::cerr << "usage: zyvra-helper-install install --source=DIR [--root=DIR]\n";
    return kUsage;
  }
  if (auto failed = install(*source, root)) {
    std::cerr << failed->text << "\n";
    return failed->code;
  }
  return kOk;
}
