#pragma once

// The main page's controller: the member refresh at start and the unread query on opening the
// settings tab, with the operation log and the launch event.

#include <functional>
#include <string>
#include <string_view>

namespace appcore::page {

// What the logic calls; standard() is the UI library's own, tests pass recorders.
struct MainServices {
  std::function<bool()> isSignIn;
  std::function<bool()> isSignOut;
  std::function<void(std::string_view text)> writeOperationLog;
  // Each starts its request and does not wait for it; empty until the back-end client is there.
  std::function<void()> refreshMemberInfo;
  std::function<void()> queryUnread;
  std::function<void(std::string name)> sendEvent;

  static MainServices standard();
  // The set the page uses; the runtime may fill in the back-end calls at start-up.
  static MainServices& shared();
};

class MainLogic {
 public:
  static constexpr std::string_view kLaunchEvent = "app_launch";
  static constexpr int kSettingsTab = 1;

  explicit MainLogic(MainServices services) : services_(std::move(services)) {}

  void refreshMemberInfo();
  void sendLaunchEvent();
  // A finished change of the tab index.
  void tabChanged(int index);
  void writeOperationLog(std::string_view text) const;

 private:
  MainServices services_;
};

}  // namespace appcore::page
