/*
 * Reads and changes the name servers of one resolver file, which is the only service reported here
 * and is named by its path. A set first reads the file and decides by the servers it holds now: a
 * takeover saves a copy of the whole text and then writes the tunnel's address in, while another
 * set puts that copy back, or edits the name server lines when there is none. The object keeps
 * only the path; the file and its copy carry the state from call to call.
 */
#include "file_dns_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "AppleExtension/file_handle.hpp"
#include "LoggerKit/logger_kit.hpp"
#include "common/unique_fd.hpp"
#include "path_util.hpp"

namespace zyvra::daemon {
namespace {

using apple_extension::FileHandle;
using logger_kit::LoggerKit;
using tarvonic::common::UniqueFd;

constexpr std::string_view kNameserver = "nameserver";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The lines of the file, each with its line feed when it has one.
std::vector<std::string_view> linesOf(std::string_view text) {
  // The pieces joined again give the text byte for byte, which the editing functions below rely
  // on: "a\nb" gives "a\n" and "b". They are views, so the text must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The address of a nameserver line; none for any other line.
std::optional<std::string_view> nameserverAddress(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (line.substr(i, kNameserver.size()) != kNameserver) return std::nullopt;
  i += kNameserver.size();
  if (i >= line.size() || !isBlank(line[i])) return std::nullopt;
  while (i < line.size() && isBlank(line[i])) ++i;
  // Only the first word is taken; whatever follows the address on the line is ignored.
  auto end = i;
  while (end < line.size() && !isBlank(line[end]) && line[end] != '\n' && line[end] != '\r') ++end;
  if (end == i) return std::nullopt;
  return line.substr(i, end - i);
}

std::string joined(const std::vector<std::string>& servers) {
  std::string text;
  for (const auto& server : servers) text += (text.empty() ? "" : " ") + server;
  return text;
}

// Replaces the whole content of the open file, keeping the file itself.
bool rewrite(const UniqueFd& file, const std::string& content) {
  try {
    FileHandle handle(file.get(), false);
    handle.truncateFile(0);
    handle.writeData(content);
    handle.sync();
    return true;
  } catch (const std::system_error& failure) {
    LoggerKit::shared().error(std::string("resolver file not written: ") + failure.what());
    return false;
  }
}

// The copy when it can be read and holds something: an empty one (left by a crash of an older
// writer) would empty the resolver file.
std::optional<std::string> readCopy() {
  const auto folder = PathUtil::openStateFolder();
  if (!folder) return std::nullopt;
  const auto copy = PathUtil::openFile(*folder, FileDnsSettings::kCopyName, O_RDONLY);
  if (!copy) return std::nullopt;
  auto content = copy.read_to_end();
  if (content && content->empty()) return std::nullopt;
  return content;
}

// False also when the state folder cannot be opened; a takeover then stops before it touches the
// resolver file.
bool saveCopy(const std::string& content) {
  const auto folder = PathUtil::openStateFolder();
  return folder && PathUtil::replaceFile(*folder, FileDnsSettings::kCopyName, content);
}

void dropCopy() {
  if (const auto folder = PathUtil::openStateFolder()) {
    ::unlinkat(folder->get(), std::string(FileDnsSettings::kCopyName).c_str(), 0);
  }
}

}  // namespace

std::vector<std::string> nameserversOf(std::string_view resolvConf) {
  std::vector<std::string> servers;
  for (const auto line : linesOf(resolvConf)) {
    if (const auto address = nameserverAddress(line)) servers.emplace_back(*address);
  }
  return servers;
}

std::string withNameservers(std::string_view resolvConf, const std::vector<std::string>& servers) {
  std::string lines;
  for (const auto& server : servers) lines += std::string(kNameserver) + " " + server + "\n";
  std::string text;
  bool placed = false;
  for (const auto line : linesOf(resolvConf)) {
    if (!nameserverAddress(line)) {
      text += line;
    } else if (!placed) {
      text += lines;
      placed = true;
    }
  }
  if (!placed) {
    // Without this a last line that lacks its line feed would run together with the first new one.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += lines;
  }
  return text;
}

std::string withoutNameserver(std::string_view resolvConf, std::string_view address) {
  std::string text;
  for (const auto line : linesOf(resolvConf)) {
    // A line without an address yields an empty optional, which is unequal to every address, so
    // comments and options are kept.
    if (nameserverAddress(line) != address) text += line;
  }
  return text;
}

FileDnsSettings::FileDnsSettings(std::filesystem::path resolvConf)
    : resolvConf_(std::move(resolvConf)) {}

std::optional<std::vector<std::string>> FileDnsSettings::activeServices() {
  UniqueFd file(::open(resolvConf_.c_str(), O_RDONLY | O_CLOEXEC));
  // Read to the end as a test: a file that opens but cannot be read also counts as no answer.
  if (!file || !file.read_to_end()) return std::nullopt;
  return std::vector<std::string>{resolvConf_.string()};
}

std::optional<std::string> FileDnsSettings::servers(const std::string& service) {
  if (service != resolvConf_.string()) return std::nullopt;
  UniqueFd file(::open(resolvConf_.c_str(), O_RDONLY | O_CLOEXEC));
  const auto content = file ? file.read_to_end() : std::nullopt;
  // Kept apart from a readable file without name servers, which gives "".
  if (!content) return std::nullopt;
  return joined(nameserversOf(*content));
}

bool FileDnsSettings::setServers(const std::string& service,
                                 const std::vector<std::string>& servers) {
  if (service != resolvConf_.string()) return false;
  // One descriptor serves both the read and the rewrite, so the new text goes into the same file
  // that was judged, even if the path is replaced in between.
  UniqueFd file(::open(resolvConf_.c_str(), O_RDWR | O_CLOEXEC));
  const auto content = file ? file.read_to_end() : std::nullopt;
  if (!content) {
    LoggerKit::shared().error("resolver file " + resolvConf_.string() + " cannot be read");
    return false;
  }
  const bool ours = joined(nameserversOf(*content)) == kTunnelDnsAddress;

  if (isTakeover(servers)) {
    // A file already at the tunnel is our own work; the copy made before it stays.
    if (!ours && !saveCopy(*content)) {
      // Without the copy a restore could not bring the file back: leave it alone.
      LoggerKit::shared().error("resolver file not taken over: its copy cannot be saved in " +
                                PathUtil::helperStatePath());
      return false;
    }
    return rewrite(file, withNameservers(*content, servers));
  }

  if (!ours) {
    // Someone else wrote the file since the takeover: theirs stands, and our copy is stale.
    LoggerKit::shared().error("resolver file " + resolvConf_.string() +
                              " changed since the takeover: left as it is now");
    dropCopy();
    return true;
  }
  // The copy brings back the whole earlier text, options and comments included, so the servers
  // passed in matter only when there is no copy.
  if (const auto copy = readCopy()) {
    // The copy goes only after the rewrite has succeeded; a failed one returns false and leaves it
    // in place.
    if (!rewrite(file, *copy)) return false;
    dropCopy();
    return true;
  }
  // No copy to go by: an empty list just takes the tunnel's line out, any other puts the given
  // servers in its place.
  const auto restored = servers.empty() ? withoutNameserver(*content, kTunnelDnsAddress)
                                        : withNameservers(*content, servers);
  return restored == *content || rewrite(file, restored);
}

}  // namespace zyvra::daemon
