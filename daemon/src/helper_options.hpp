#pragma once

// The daemon's command line: the folder options are taken out first, then what is left is read
// as the service's (no arguments) or the uninstall mode's ("uninstall" and a process id).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyvra::daemon {

struct HelperOptions {
  static constexpr std::string_view kRuntimeDirOption = "--runtime-dir=";
  static constexpr std::string_view kStateDirOption = "--state-dir=";
  static constexpr std::string_view kInstallRootOption = "--install-root=";

  std::optional<std::filesystem::path> runtimeDir;
  std::optional<std::filesystem::path> stateDir;
  std::optional<std::filesystem::path> installRoot;
  // The program path and the arguments left once the options are out.
  std::vector<std::string> arguments;

  static HelperOptions parse(int argc, const char* const* argv);

  // The options as given, to be passed on to the uninstall process.
  std::vector<std::string> optionArguments() const;

  std::filesystem::path workingFolder() const;
  std::filesystem::path stateFolder() const;
  std::filesystem::path socketPath() const;
  // An installed file or a tool: `path` under the install root, when one was given.
  std::filesystem::path installed(std::string_view path) const;

  // The first argument after the program path is exactly "uninstall".
  bool uninstallMode() const;
  // The last argument as a decimal 32-bit number ("+" or "-" allowed), when it is a process:
  // 0 and below name none, since signalling them reaches a whole group.
  std::optional<pid_t> uninstallPid() const;
};

// A decimal 32-bit signed number with an optional sign and digits only.
std::optional<std::int32_t> parseInt32(std::string_view text);

}  // namespace zyvra::daemon
