#include "dns_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "LoggerKit/logger_kit.hpp"
#include "path_util.hpp"

namespace zyvra::daemon {
namespace {

using logger_kit::LoggerKit;
using Json = nlohmann::json;

constexpr std::string_view kBackupName = "backupDNS.bak";

// One lock for every manager of the process: the backup file and the services are shared.
std::mutex& dnsMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::optional<std::string> readBackupText() {
  const auto file = PathUtil::openBackupDNS(O_RDONLY);
  if (!file) return std::nullopt;
  return file.read_to_end();
}

void writeBackup(const std::string& bytes) {
  const auto folder = PathUtil::openStateFolder();
  if (!folder || !PathUtil::replaceFile(*folder, kBackupName, bytes)) {
    LoggerKit::shared().error("DNS backup not written in " + PathUtil::helperStatePath());
  }
}

void removeBackup() { ::unlink(PathUtil::backupDNSPath().c_str()); }

// The backup as a map, when it is an object of strings with at least one member.
std::optional<Json> readBackup() {
  const auto text = readBackupText();
  if (!text) return std::nullopt;
  Json backup = Json::parse(*text, nullptr, false);
  if (!backup.is_object() || backup.empty()) return std::nullopt;
  for (const auto& [name, value] : backup.items()) {
    if (!value.is_string()) return std::nullopt;
  }
  return backup;
}

// A saved servers text as the arguments of a set: the addresses, none for "".
std::vector<std::string> splitServers(const std::string& text) {
  std::vector<std::string> servers;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) servers.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return servers;
}

}  // namespace

std::string nameListText(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    // Quoted as JSON text, so the list stays one unambiguous line whatever a name holds.
    text += Json(names[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return text + "]";
}

DNSManager::DNSManager(std::shared_ptr<DnsSettings> settings) : settings_(std::move(settings)) {}

std::optional<std::vector<std::string>> DNSManager::allNetworkNames() {
  return settings_->activeServices();
}

bool DNSManager::takeOverDNS(const std::string& address) {
  std::lock_guard lock(dnsMutex());
  const auto services = allNetworkNames();
  if (!services) {
    LoggerKit::shared().error("takeOverDNS: the network services cannot be read");
    return false;
  }
  LoggerKit::shared().debug("takeOverDNS allNetworkNames is " + nameListText(*services));

  Json backup = Json::object();
  for (const auto& service : *services) {
    const auto servers = settings_->servers(service);
    // A service already at the tunnel saves nothing: restoring it must not bring the tunnel
    // back.
    backup[service] = (!servers || *servers == address) ? std::string() : *servers;
  }
  std::optional<std::string> text;
  try {
    text = backup.dump();
  } catch (const Json::exception&) {
    // A name that is not UTF-8 cannot be saved; the services are still taken over.
  }
  // Replaced whole, so that a crash leaves the old backup or the new one.
  if (text) {
    writeBackup(*text);
  } else {
    removeBackup();
  }

  const std::vector<std::string> target =
      address.empty() ? std::vector<std::string>{} : std::vector<std::string>{address};
  bool all = true;
  for (const auto& service : *services) {
    if (!settings_->setServers(service, target)) {
      LoggerKit::shared().error("takeOverDNS: " + service + " not taken over");
      all = false;
    }
  }
  return all;
}

void DNSManager::restoreDNS() {
  std::lock_guard lock(dnsMutex());
  const auto services = allNetworkNames();
  if (!services || services->empty()) return;

  if (const auto backup = readBackup()) {
    LoggerKit::shared().debug("restoreDNS allNetworkNames is " + nameListText(*services));
    for (const auto& service : *services) {
      const auto saved = backup->find(service);
      if (saved != backup->end()) settings_->setServers(service, splitServers(*saved));
    }
    removeBackup();
  }

  // Also without a backup: whatever still points at the tunnel gets its own servers back.
  for (const auto& service : *services) {
    const auto servers = settings_->servers(service);
    if (servers && *servers == kTunnelDnsAddress) settings_->setServers(service, {});
  }
}

}  // namespace zyvra::daemon
