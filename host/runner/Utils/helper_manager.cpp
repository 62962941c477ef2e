#include "Utils/helper_manager.hpp"

namespace zyvra {
namespace {

std::string describe(HelperError::Kind kind, const std::string& text) {
  using Kind = HelperError::Kind;
  switch (kind) {
    case Kind::vpnStatusChaotic:
      return "vpnStatus is chaotic [" + text + "]";
    case Kind::vpnConfPathBuildFailed:
      return "vpn config path build failed [" + text + "]";
    case Kind::helperInstallOrUpdateFailed:
      return "unable to install or update Helper";
    case Kind::helperProxyCreateFailed:
      return "unable to create Helper proxy";
    case Kind::vpnConfigNotExist:
      return "vpn config not exist";
    case Kind::vpnCoreStartFailed:
      return "unable to start VPN core";
    case Kind::vpnCoreReloadFailed:
      return "unable to reload VPN core";
    case Kind::vpnCoreStopFailed:
      return "unable to stop VPN core";
    case Kind::dnsOverrideFailed:
      return "unable to override DNS";
    case Kind::dnsRestoreFailed:
      return "unable to restore DNS";
    case Kind::vpnHomeDirPathBuildFailed:
      return "vpn home dir path build failed";
  }
  return {};
}

}  // namespace

HelperError::HelperError(Kind kind, std::string text)
    : kind_(kind), description_(describe(kind, text)) {}

VPNStatus HelperManager::vpnStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void HelperManager::setVpnStatus(VPNStatus status) {
  std::shared_ptr<HelperManagerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    status_ = status;
    delegate = delegate_.lock();
  }
  if (delegate) delegate->vpnStatusDidChange(status);
}

void HelperManager::setDelegate(const std::shared_ptr<HelperManagerDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

}  // namespace zyvra
