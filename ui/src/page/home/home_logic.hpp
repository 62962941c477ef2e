#pragma once

// The home tab's controller: the connection state machine (connect, stop, a location change
// while connected) and the steps after a sign-in. It never waits for the tunnel: the state
// becomes 2 when the host reports its status.

#include <QCoroTask>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "page/home/connect_api.hpp"
#include "router/controller.hpp"
#include "tools/observable.hpp"

namespace appcore::page {

// What the flow calls outside the back end and the host; each has the application's default.
struct HomeServices {
  // The web sign-in, not awaited.
  std::function<void()> toLogin;
  std::function<QCoro::Task<bool>(std::vector<std::string> words)> isVpnActive;
  // Copies the country database into the configuration folder when it is missing there.
  std::function<QCoro::Task<void>()> copyCountryDatabase;
  // The background update check.
  std::function<void()> checkVersion;
  std::function<void(const std::string& uuid)> setAnalyticsUserId;

  static HomeServices defaults();
};

class HomeLogic : public router::Controller {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kStopSettle{500};
  static constexpr const char* kWtfToast =
      "WTF！！！！WTF！！！！WTF！！！！WTF！！！！WTF！！！！";
  static constexpr const char* kRefetchFailedDialog = "获取配置失败，已断开连接";

  // The back end through `api` (NetConnectApi::instance() when none).
  explicit HomeLogic(ConnectApi* api = nullptr, HomeServices services = HomeServices::defaults());
  ~HomeLogic() override;

  void onInit() override;
  void onReady() override;
  void onClose() override;

  // The connect button; a second tap while a connect runs does nothing.
  Q_INVOKABLE void clickConnect();
  // The connected button.
  Q_INVOKABLE void tapStop();
  // After the location page closed with true.
  Q_INVOKABLE void switchConnectType();

  QCoro::Task<void> connect();
  QCoro::Task<void> readyConnect();
  QCoro::Task<bool> getConfigAndRules();
  QCoro::Task<void> startConnected();
  void connectFail();
  QCoro::Task<void> stopConnect();
  QCoro::Task<void> updateConnect();
  QCoro::Task<void> reload();
  QCoro::Task<void> signSuccessInit(bool refresh);

  bool connectRunning() const { return connectRunning_; }

 private:
  QCoro::Task<void> runConnect();
  void setState(int code);
  void report(const std::string& content);
  static void log(const std::string& text);

  ConnectApi& api_;
  HomeServices services_;
  bool connectRunning_ = false;
  std::optional<std::uint64_t> signListener_;
  std::optional<std::uint64_t> reloadListener_;
};

}  // namespace appcore::page
