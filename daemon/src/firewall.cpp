#include "firewall.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <system_error>

#include "AppleExtension/file_descriptor.hpp"
#include "AppleExtension/file_handle.hpp"
#include "LoggerKit/logger_kit.hpp"
#include "firewall_rules.hpp"

namespace zyvra::daemon {
namespace {

using apple_extension::FileDescriptor;
using apple_extension::FileHandle;
using logger_kit::LoggerKit;

// The checked rules in a sealed memory file: nft loads exactly what was checked, even when the
// rule file is replaced meanwhile.
std::optional<FileDescriptor> sealedCopy(const std::string& rules) {
  FileDescriptor fd(::memfd_create("zyvra-rules", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::nullopt;
  try {
    FileHandle writer(fd.get(), false);
    writer.writeData(rules);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) !=
      0) {
    return std::nullopt;
  }
  return fd;
}

}  // namespace

Firewall::Firewall(ToolRunner run, std::string nftPath)
    : run_(std::move(run)), nftPath_(std::move(nftPath)) {}

void Firewall::deleteTable() {
  // Fails when the table is not there, which is the state wanted.
  run_(nftPath_, {"delete", "table", std::string(kFirewallFamily), std::string(kFirewallTable)});
}

std::optional<std::string> Firewall::start(const std::filesystem::path& ruleFile) {
  auto refuse = [&](std::string problem) -> std::optional<std::string> {
    LoggerKit::shared().error("firewall rules of " + ruleFile.string() + " not loaded: " + problem);
    return problem;
  };
  FileDescriptor file(::open(ruleFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const auto rules = file ? file.readToEnd() : std::nullopt;
  if (!rules) return refuse("the file cannot be read");
  if (auto problem = firewallRulesProblem(*rules)) return refuse(*problem);
  const auto copy = sealedCopy(*rules);
  if (!copy) return refuse("they cannot be copied for loading");

  deleteTable();
  const auto path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(copy->get());
  run_(nftPath_, {"-f", path});
  return std::nullopt;
}

void Firewall::close() { deleteTable(); }

}  // namespace zyvra::daemon
