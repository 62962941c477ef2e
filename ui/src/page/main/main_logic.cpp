#include "page/main/main_logic.hpp"

#include <QDebug>
#include <iostream>

#include "global/global_state.hpp"
#include "global/logger_manager.hpp"

namespace appcore::page {

MainServices MainServices::standard() {
  MainServices services;
  // Before the start-up has read the user record nobody is signed in.
  services.isSignIn = [] {
    auto& state = global::GlobalState::instance();
    return state.signState.hasValue() && state.isSignIn();
  };
  services.isSignOut = [] {
    auto& state = global::GlobalState::instance();
    return !state.signState.hasValue() || state.isSignOut();
  };
  services.writeOperationLog = [](std::string_view text) {
    auto& logger = global::LoggerManager::instance();
    if (logger.dirPath().empty()) {
      std::clog << "operation log not open yet, a line was lost: " << text << "\n";
      return;
    }
    logger.writeOperationLog(text);
  };
  return services;
}

MainServices& MainServices::shared() {
  static MainServices services = standard();
  return services;
}

void MainLogic::writeOperationLog(std::string_view text) const {
  if (services_.writeOperationLog) services_.writeOperationLog(text);
}

void MainLogic::refreshMemberInfo() {
  if (!services_.isSignOut || services_.isSignOut()) return;
  writeOperationLog("refreshMemberInfo");
  if (services_.refreshMemberInfo) services_.refreshMemberInfo();
}

void MainLogic::sendLaunchEvent() {
  if (services_.sendEvent) services_.sendEvent(std::string(kLaunchEvent));
}

void MainLogic::tabChanged(int index) {
  // A console note, not a fault: stdout, so that stderr carries only what went wrong.
  std::cout << "切换" << std::endl;
  if (index != kSettingsTab) return;
  if (!services_.isSignIn || !services_.isSignIn()) return;
  if (services_.queryUnread) services_.queryUnread();
}

}  // namespace appcore::page
