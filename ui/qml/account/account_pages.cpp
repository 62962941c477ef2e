/*
 * Fills the route table for the account screens: each bindPage call ties a route to a controller
 * type, given as template argument, and to a QML file.
 */
#include "account_pages.hpp"

#include "page/account/account_logic.hpp"
#include "router/app_pages.hpp"

namespace appcore::page {

void registerAccountPages() {
  using router::AppPages;
  AppPages::bindPage<AccountLogic>("/account", "Account/AccountPage.qml");
  AppPages::bindPage<ChangePasswordLogic>("/changePassword", "Account/ChangePasswordPage.qml");
  AppPages::bindPage<SetPasswordLogic>("/setPassword", "Account/SetPasswordPage.qml");
  AppPages::bindPage<DeleteAccountLogic>("/deleteAccount", "Account/DeleteAccountPage.qml");
}

}  // namespace appcore::page
