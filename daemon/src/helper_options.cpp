/*
 * Turns argv into three optional folders plus the leftover arguments, then answers from those
 * fields where things live and which mode runs. The path methods fall back to built-in locations
 * when an option is absent, and the mode methods read the leftovers by position. optionArguments
 * writes the options in the form parse reads, so a second process started with them gets the same
 * folders.
 */
#include "helper_options.hpp"

#include <charconv>

#include "path_util.hpp"
#include "zyvra/ipc/layout.hpp"

namespace zyvra::daemon {
namespace {

constexpr std::string_view kUninstall = "uninstall";
constexpr std::string_view kSocketName = "helper.sock";

}  // namespace

std::optional<std::int32_t> parseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone "+" or "-" ends here too, being empty once its sign is gone.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign, so that the lowest value still fits.
  std::string signedText = (negative ? "-" : "") + std::string(text);
  std::int32_t value = 0;
  const auto* end = signedText.data() + signedText.size();
  // from_chars takes no "+", so only a minus was put back. "2147483648" is all digits yet fails
  // here as out of range, while "-2147483648" passes.
  const auto [ptr, ec] = std::from_chars(signedText.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

HelperOptions HelperOptions::parse(int argc, const char* const* argv) {
  HelperOptions options;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    // Index 0 stays even if it looks like an option, so arguments[1] is the first real argument. A
    // repeated option overwrites the earlier one.
    if (i > 0 && arg.starts_with(kRuntimeDirOption)) {
      options.runtimeDir = std::string(arg.substr(kRuntimeDirOption.size()));
    } else if (i > 0 && arg.starts_with(kStateDirOption)) {
      options.stateDir = std::string(arg.substr(kStateDirOption.size()));
    } else if (i > 0 && arg.starts_with(kInstallRootOption)) {
      options.installRoot = std::string(arg.substr(kInstallRootOption.size()));
    } else {
      options.arguments.emplace_back(arg);
    }
  }
  return options;
}

std::vector<std::string> HelperOptions::optionArguments() const {
  std::vector<std::string> args;
  if (runtimeDir) args.push_back(std::string(kRuntimeDirOption) + runtimeDir->string());
  if (stateDir) args.push_back(std::string(kStateDirOption) + stateDir->string());
  if (installRoot) args.push_back(std::string(kInstallRootOption) + installRoot->string());
  return args;
}

std::filesystem::path HelperOptions::workingFolder() const {
  return runtimeDir.value_or(std::string(PathUtil::kWorkingFolder));
}

std::filesystem::path HelperOptions::stateFolder() const {
  return stateDir.value_or(std::string(PathUtil::kStateFolder));
}

std::filesystem::path HelperOptions::socketPath() const {
  if (!runtimeDir) return std::string(ipc::kSocketPath);
  return *runtimeDir / kSocketName;
}

std::filesystem::path HelperOptions::installed(std::string_view path) const {
  if (!installRoot) return std::string(path);
  // The layout's paths are absolute; under a root they are that root's.
  return *installRoot / std::filesystem::path(path).relative_path();
}

bool HelperOptions::uninstallMode() const {
  return arguments.size() >= 2 && arguments[1] == kUninstall;
}

std::optional<pid_t> HelperOptions::uninstallPid() const {
  if (arguments.size() < 2) return std::nullopt;
  // For "uninstall" without an id this is the word itself, which parseInt32 turns down.
  const auto value = parseInt32(arguments.back());
  if (!value || *value <= 0) return std::nullopt;
  return static_cast<pid_t>(*value);
}

}  // namespace zyvra::daemon
