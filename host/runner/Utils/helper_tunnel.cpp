// The tunnel's sequences of HelperManager: start, reload, stop and the DNS calls.
#include <system_error>

#include "Utils/helper_manager.hpp"
#include "Utils/routine_log.hpp"

namespace zyvra {
namespace {

constexpr std::string_view kLogFile = "HelperManager";
using Kind = HelperError::Kind;

void info(std::string_view routine, const std::string& text) {
  logRoutine(logger_kit::Level::info, kLogFile, routine, text);
}
void error(std::string_view routine, const std::string& text) {
  logRoutine(logger_kit::Level::error, kLogFile, routine, text);
}

std::optional<std::string> textAt(const nlohmann::json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The daemon runs elsewhere with another working folder: it gets absolute, canonical paths.
std::string daemonPath(const std::filesystem::path& path) {
  std::error_code ec;
  auto full = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return (ec ? path : full).string();
}

}  // namespace

template <class F>
auto HelperManager::onQueue(F body) {
  auto future = queue_->submit(std::move(body));
  return future.get();
}

void HelperManager::startVPN(const std::optional<nlohmann::json>& config) {
  onQueue([self = shared_from_this(), config] { self->runStart(config); });
}
void HelperManager::reloadVPN(const std::optional<std::string>& config) {
  onQueue([self = shared_from_this(), config] { self->runReload(config); });
}
void HelperManager::stopVPN() {
  onQueue([self = shared_from_this()] { self->runStop(); });
}
bool HelperManager::restoreDNS() {
  return onQueue([self = shared_from_this()] { return self->runRestoreDNS(); });
}

std::shared_ptr<HelperProxy> HelperManager::requireProxy() {
  auto proxy = helperProxy();
  if (!proxy) throw HelperError(Kind::helperProxyCreateFailed);
  return proxy;
}

void HelperManager::setPrimaryInterfaceSource(std::function<std::optional<std::string>()> source) {
  std::lock_guard lock(mutex_);
  primaryInterface_ = std::move(source);
}

std::filesystem::path HelperManager::prepare(const std::string& text) {
  std::optional<std::string> key, iv;
  ConfigPreparation preparation = options_.preparation;
  {
    std::lock_guard lock(mutex_);
    key = configCryptoKey_;
    iv = configCryptoOffset_;
    if (primaryInterface_) preparation.primaryInterface = primaryInterface_;
  }
  auto file = prepareTarvonicConfig(preparation, text, key, iv);
  const auto port = localProxyPort(text);
  std::lock_guard lock(mutex_);
  lastPreparedText_ = text;
  relayCheckPort_ = port;
  return file;
}

bool HelperManager::startTarvonic(const std::optional<nlohmann::json>& config) {
  constexpr std::string_view routine = "startTarvonic(config:)";
  std::optional<std::string> text;
  if (config && config->is_object()) text = textAt(*config, "config");
  if (!text) throw HelperError(Kind::vpnConfigNotExist);
  std::optional<std::string> key = textAt(*config, "aesKey");
  {
    std::lock_guard lock(mutex_);
    configCryptoKey_ = key;
    configCryptoOffset_ = textAt(*config, "aesOffset");
  }
  auto proxy = requireProxy();
  auto folder = options_.configFolder ? options_.configFolder() : std::nullopt;
  if (!folder) {
    error(routine, "start tarvonic failed: zyvraConfigPath is not exist");
    throw HelperError(Kind::vpnHomeDirPathBuildFailed);
  }
  auto file = prepare(*text);
  auto reply = proxy->startTarvonic(daemonPath(*folder), daemonPath(file), key.value_or(""));
  if (!reply) throw HelperError(Kind::helperProxyCreateFailed);
  if (*reply) {
    error(routine, "start tarvonic failed: " + (*reply)->description);
    throw HelperDaemonError(**reply);
  }
  info(routine, "start tarvonic finish");
  return true;
}

void HelperManager::runStart(const std::optional<nlohmann::json>& config) {
  if (!checkHelperInstall()) throw HelperError(Kind::helperInstallOrUpdateFailed);
  reportProblem(TunnelProblem::none);
  setVpnStatus(VPNStatus::connecting);
  try {
    if (!startTarvonic(config)) throw HelperError(Kind::vpnCoreStartFailed);
  } catch (...) {
    setVpnStatus(VPNStatus::off);
    throw;
  }
  // A core that runs is not yet a tunnel: on only once the relay answered through it.
  if (const auto failure = relayFailureAtStart()) {
    error("startVPN(config:)", "the relay did not answer, need to stop VPN: " + *failure);
    try {
      runStop();
    } catch (const std::exception&) {
    }
    setVpnStatus(VPNStatus::off);
    throw HelperError(Kind::relayNotAnswered, *failure);
  }
  if (takeOverKeepingOn("startVPN(config:)")) return;
  error("startVPN(config:)", "override DNS failed, need to stop VPN");
  try {
    runStop();
  } catch (const std::exception&) {
  }
  setVpnStatus(VPNStatus::off);
  throw HelperError(Kind::dnsOverrideFailed);
}

bool HelperManager::reloadTarvonic(const std::string& text) {
  auto proxy = requireProxy();
  prepare(text);
  auto reply = proxy->reloadTarvonic();
  if (!reply) throw HelperError(Kind::helperProxyCreateFailed);
  if (*reply) {
    info("reloadTarvonic(config:)", "reload tarvonic success");
  } else {
    error("reloadTarvonic(config:)", "reload tarvonic failed");
  }
  return *reply;
}

void HelperManager::runReload(const std::optional<std::string>& config) {
  if (!checkHelperInstall()) throw HelperError(Kind::helperInstallOrUpdateFailed);
  if (vpnStatus() != VPNStatus::on) {
    throw HelperError(Kind::vpnStatusChaotic, "try to reload VPN, but VPN status is off!");
  }
  // A watcher's reload has no text: the last prepared one follows the new interface. With none
  // since launch the tunnel is left as it is rather than shown off while it runs.
  std::optional<std::string> text = config;
  if (!text) {
    std::lock_guard lock(mutex_);
    text = lastPreparedText_;
  }
  if (!text) throw HelperError(Kind::vpnConfigNotExist);
  try {
    if (!reloadTarvonic(*text)) throw HelperError(Kind::vpnCoreReloadFailed);
  } catch (...) {
    setVpnStatus(VPNStatus::off);
    throw;
  }
  if (takeOverKeepingOn("reloadVPN(config:)")) return;
  error("reloadVPN(config:)", "override DNS failed");
  setVpnStatus(VPNStatus::off);
  throw HelperError(Kind::dnsOverrideFailed);
}

bool HelperManager::stopTarvonic() {
  auto proxy = requireProxy();
  auto reply = proxy->stopTarvonic();
  if (!reply) throw HelperError(Kind::helperProxyCreateFailed);
  if (*reply) {
    info("stopTarvonic()", "stop tarvonic success");
  } else {
    error("stopTarvonic()", "stop tarvonic failed");
  }
  return *reply;
}

void HelperManager::runStop() {
  setVpnStatus(VPNStatus::disconnecting);
  try {
    if (!stopTarvonic()) throw HelperError(Kind::vpnCoreStopFailed);
  } catch (...) {
    setVpnStatus(VPNStatus::on);
    throw;
  }
  bool restored = false;
  try {
    restored = runRestoreDNS();
  } catch (...) {
    setVpnStatus(VPNStatus::off);
    throw;
  }
  if (restored) {
    info("stopVPN()", "restore DNS success");
    setVpnStatus(VPNStatus::off);
    return;
  }
  error("stopVPN()", "restore DNS failed");
  setVpnStatus(VPNStatus::on);
  throw HelperError(Kind::dnsRestoreFailed);
}

bool HelperManager::takeOverKeepingOn(std::string_view routine) {
  bool overridden = false;
  try {
    overridden = takeOverDNS();
  } catch (...) {
    // The tunnel is up; only the DNS takeover is missing.
    setVpnStatus(VPNStatus::on);
    startRelayWatch();
    throw;
  }
  if (!overridden) return false;
  info(routine, "override DNS success");
  setVpnStatus(VPNStatus::on);
  startRelayWatch();
  return true;
}

bool HelperManager::takeOverDNS() {
  auto reply = requireProxy()->takeOverDNS();
  if (!reply) throw HelperError(Kind::helperProxyCreateFailed);
  return *reply;
}

bool HelperManager::runRestoreDNS() {
  auto reply = requireProxy()->restoreDNS();
  if (!reply) throw HelperError(Kind::helperProxyCreateFailed);
  return *reply;
}

}  // namespace zyvra
