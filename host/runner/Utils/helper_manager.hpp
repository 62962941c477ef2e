#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The application's side of the daemon: what the shell uses of it. The daemon client itself
// implements the operations; until it is there the shell is driven by a scripted one.
namespace zyvra {

enum class VPNStatus { off = 0, connecting = 1, on = 2, disconnecting = 3 };

struct HelperStatus {
  enum class Kind { needUpdate, installed, notFound, requiresApproval };
  Kind kind = Kind::notFound;
  bool needUpdate = false;  // the payload of needUpdate

  static HelperStatus installed() { return {Kind::installed}; }
  friend bool operator==(const HelperStatus&, const HelperStatus&) = default;
};

class HelperError : public std::exception {
 public:
  enum class Kind {
    vpnStatusChaotic,
    vpnConfPathBuildFailed,
    helperInstallOrUpdateFailed,
    helperProxyCreateFailed,
    vpnConfigNotExist,
    vpnCoreStartFailed,
    vpnCoreReloadFailed,
    vpnCoreStopFailed,
    dnsOverrideFailed,
    dnsRestoreFailed,
    vpnHomeDirPathBuildFailed,
  };

  // `text` is the payload of vpnStatusChaotic and vpnConfPathBuildFailed.
  explicit HelperError(Kind kind, std::string text = {});

  Kind kind() const { return kind_; }
  const std::string& localizedDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string description_;
};

class HelperManagerDelegate {
 public:
  virtual ~HelperManagerDelegate() = default;
  virtual void vpnStatusDidChange(VPNStatus status) = 0;
};

// The operations block their calling thread (a task of the pool) and throw on failure.
class HelperManager {
 public:
  virtual ~HelperManager() = default;

  VPNStatus vpnStatus() const;
  // Stores the status, then tells the delegate on this thread, also when it did not change.
  void setVpnStatus(VPNStatus status);
  // Held weakly.
  void setDelegate(const std::shared_ptr<HelperManagerDelegate>& delegate);

  virtual void startVPN(const std::optional<nlohmann::json>& config) = 0;
  virtual void reloadVPN(const std::optional<std::string>& config) = 0;
  virtual void stopVPN() = 0;
  virtual bool restoreDNS() = 0;
  virtual HelperStatus getHelperStatus() = 0;

 private:
  mutable std::mutex mutex_;
  VPNStatus status_ = VPNStatus::off;
  std::weak_ptr<HelperManagerDelegate> delegate_;
};

}  // namespace zyvra
