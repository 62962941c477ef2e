/*
 * Makes the sign-in screens reachable by route and lets their pages open the terms and the privacy
 * policy. QML calls the AccountLinks singleton, which passes the address to the shared account
 * services; other screens start a sign-in through the hook that registration sets.
 */
#include "login_pages.hpp"

#include <QtQml>

#include "components/utils/utils.hpp"
#include "global/app_services.hpp"
#include "page/login/account_services.hpp"
#include "page/login/forget_password_logic.hpp"
#include "page/login/login_logic.hpp"
#include "page/login/login_utils.hpp"
#include "page/login/sign_in_logic.hpp"
#include "page/login/sign_up_logic.hpp"
#include "router/app_pages.hpp"

namespace appcore::page {

void AccountLinks::openTerms() {
  // The services are looked up on each call, so a replaced openExternal takes effect even though
  // the singleton lives on.
  AccountServices::shared().openExternal(utils::Constant::termsServiceUri());
}

void AccountLinks::openPrivacy() {
  AccountServices::shared().openExternal(utils::Constant::privacyPolicyUri());
}

void registerLoginPages() {
  static AccountLinks* const links = new AccountLinks();  // lives for the whole process
  qmlRegisterSingletonInstance("AppCore.Login", 1, 0, "AccountLinks", links);
  // Home and settings start the browser sign-in through this hook.
  global::AppServices::instance().toLogin = [] { LoginUtils::toLogin(); };
  using router::AppPages;
  AppPages::bindPage<SignInLogic>("/signIn", "Login/SignInPage.qml");
  AppPages::bindPage<SignUpLogic>("/signUp", "Login/SignUpPage.qml");
  AppPages::bindPage<ForgetPasswordLogic>("/forgetPassword", "Login/ForgetPasswordPage.qml");
  AppPages::bindPage<LoginLogic>("/login", "Login/LoginPage.qml");
}

}  // namespace appcore::page
