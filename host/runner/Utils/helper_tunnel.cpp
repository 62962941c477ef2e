// The tunnel's sequences of HelperManager: start, reload, stop and the DNS calls.
#include <future>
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

// A call that could not open a connection to the daemon: nothing runs there, so the tunnel is off
// whatever the status said. A daemon that answered false or not in time may still run it.
class DaemonUnreachable : public HelperError {
 public:
  DaemonUnreachable() : HelperError(Kind::helperProxyCreateFailed) {}
};

// The proxy failure of a call: the proxy invalidates its connection only when the connect failed.
[[noreturn]] void throwProxyFailure(const HelperProxy& proxy) {
  if (proxy.connection()->isInvalidated()) throw DaemonUnreachable();
  throw HelperError(Kind::helperProxyCreateFailed);
}

}  // namespace

void HelperManager::queueSequence(std::function<void()> body, Done done) {
  queue_->async([body = std::move(body), done = std::move(done)] {
    std::exception_ptr error;
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
    if (done) done(error);
  });
}

void HelperManager::waitFor(const std::function<void(Done)>& queued) {
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  queued([ended](std::exception_ptr error) {
    if (error) {
      ended->set_exception(error);
    } else {
      ended->set_value();
    }
  });
  future.get();
}

void HelperManager::queueStart(const std::optional<nlohmann::json>& config, Done done) {
  queueSequence([self = shared_from_this(), config] { self->runStart(config); }, std::move(done));
}
void HelperManager::queueReload(const std::optional<std::string>& config, Done done) {
  queueSequence([self = shared_from_this(), config] { self->runReload(config); }, std::move(done));
}
void HelperManager::queueStop(Done done) {
  queueSequence([self = shared_from_this()] { self->runStop(); }, std::move(done));
}

void HelperManager::startVPN(const std::optional<nlohmann::json>& config) {
  waitFor([&](Done done) { queueStart(config, std::move(done)); });
}
void HelperManager::reloadVPN(const std::optional<std::string>& config) {
  waitFor([&](Done done) { queueReload(config, std::move(done)); });
}
void HelperManager::stopVPN() {
  waitFor([&](Done done) { queueStop(std::move(done)); });
}
bool HelperManager::restoreDNS() {
  auto restored = queue_->submit([self = shared_from_this()] { return self->runRestoreDNS(); });
  return restored.get();
}

void HelperManager::queueStopUnlessOff(std::function<void(bool, std::exception_ptr)> done) {
  queue_->async([self = shared_from_this(), done = std::move(done)] {
    if (self->vpnStatus() == VPNStatus::off) {
      if (done) done(false, nullptr);
      return;
    }
    // Queued again, behind whatever came meanwhile; the fakes of tests replace queueStop.
    self->queueStop([done](std::exception_ptr error) {
      if (done) done(true, error);
    });
  });
}

void HelperManager::queueLaunchRestore() {
  queue_->async([self = shared_from_this()] {
    try {
      if (self->getHelperStatus().kind == HelperStatus::Kind::installed) self->runRestoreDNS();
    } catch (const std::exception& e) {
      error("restoreDNS()", std::string("launch restore DNS failed: ") + e.what());
    }
  });
}

void HelperManager::withStatus(const std::function<void(VPNStatus)>& body) {
  std::lock_guard writes(statusWrites_);
  body(vpnStatus());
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
  std::lock_guard lock(mutex_);
  lastPreparedText_ = text;
  return file;
}

void HelperManager::startTarvonic(const std::optional<nlohmann::json>& config) {
  constexpr std::string_view routine = "startTarvonic(config:)";
  std::optional<std::string> text;
  if (config && config->is_object()) text = textAt(*config, "config");
  if (!text) throw HelperError(Kind::vpnConfigNotExist);
  std::optional<std::string> key = textAt(*config, "aesKey");
  std::optional<std::string> iv = textAt(*config, "aesOffset");
  {
    std::lock_guard lock(mutex_);
    configCryptoKey_ = key;
    configCryptoOffset_ = iv;
  }
  auto proxy = requireProxy();
  auto folder = options_.configFolder ? options_.configFolder() : std::nullopt;
  if (!folder) {
    error(routine, "start tarvonic failed: zyvraConfigPath is not exist");
    throw HelperError(Kind::vpnHomeDirPathBuildFailed);
  }
  auto file = prepare(*text);
  // A plain file gets no key: the core would try to decrypt it.
  const std::string sent = sealsConfig(key, iv) ? *key : std::string();
  auto reply = proxy->startTarvonic(daemonPath(*folder), daemonPath(file), sent);
  if (!reply) throwProxyFailure(*proxy);
  if (*reply) {
    error(routine, "start tarvonic failed: " + (*reply)->description);
    throw HelperDaemonError(**reply);
  }
  info(routine, "start tarvonic finish");
}

void HelperManager::runStart(const std::optional<nlohmann::json>& config) {
  if (!checkHelperInstall()) throw HelperError(Kind::helperInstallOrUpdateFailed);
  setVpnStatus(VPNStatus::connecting);
  try {
    startTarvonic(config);
  } catch (...) {
    setVpnStatus(VPNStatus::off);
    throw;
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
  if (!reply) throwProxyFailure(*proxy);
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
  if (!reply) throwProxyFailure(*proxy);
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
  } catch (const DaemonUnreachable&) {
    setVpnStatus(VPNStatus::off);
    throw;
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
  } catch (const DaemonUnreachable&) {
    setVpnStatus(VPNStatus::off);
    throw;
  } catch (...) {
    // The tunnel is up; only the DNS takeover is missing.
    setVpnStatus(VPNStatus::on);
    throw;
  }
  if (!overridden) return false;
  info(routine, "override DNS success");
  setVpnStatus(VPNStatus::on);
  return true;
}

bool HelperManager::takeOverDNS() {
  auto proxy = requireProxy();
  auto reply = proxy->takeOverDNS();
  if (!reply) throwProxyFailure(*proxy);
  return *reply;
}

bool HelperManager::runRestoreDNS() {
  auto proxy = requireProxy();
  auto reply = proxy->restoreDNS();
  if (!reply) throwProxyFailure(*proxy);
  return *reply;
}

}  // namespace zyvra
