#include "login_pages.hpp"

#include <QPointer>
#include <QUrl>
#include <QtQml>

#include "components/dialog/dialog_utils.hpp"
#include "components/utils/utils.hpp"
#include "global/app_services.hpp"
#include "page/account/account_logic.hpp"
#include "page/devices/device_list_logic.hpp"
#include "page/login/account_services.hpp"
#include "page/login/forget_password_logic.hpp"
#include "page/login/login_logic.hpp"
#include "page/login/login_utils.hpp"
#include "page/login/sign_in_logic.hpp"
#include "page/login/sign_up_logic.hpp"
#include "router/app_pages.hpp"

namespace appcore::page {
namespace {

constexpr const char* kPages = "qrc:/AppCore/Login/";

template <class Logic>
void bindRoute(const char* route, const char* page) {
  router::AppPages::bind(QString::fromLatin1(route),
                         QUrl(QString::fromLatin1(kPages) + QString::fromLatin1(page)),
                         [](router::Bindings& bindings) { bindings.lazyPut<Logic>(); });
}

}  // namespace

void AccountLinks::openTerms() {
  AccountServices::shared().openExternal(utils::Constant::termsServiceUri());
}

void AccountLinks::openPrivacy() {
  AccountServices::shared().openExternal(utils::Constant::privacyPolicyUri());
}

void AccountLinks::confirmRemoval(QObject* deviceListLogic, const QVariantMap& entry) {
  QPointer<DeviceListLogic> logic(qobject_cast<DeviceListLogic*>(deviceListLogic));
  if (!logic) return;
  components::DialogUtils::showConfirmDialog([]() -> QCoro::Task<void> { co_return; },
                                             [logic, entry]() -> QCoro::Task<void> {
                                               if (logic) logic->runRemoveDevice(entry);
                                               co_return;
                                             },
                                             AccountServices::shared().tr("offlineConfirm"));
}

void registerLoginPages() {
  static AccountLinks* const links = new AccountLinks();  // lives for the whole process
  qmlRegisterSingletonInstance("AppCore.Login", 1, 0, "AccountLinks", links);
  // Home and settings start the browser sign-in through this hook.
  global::AppServices::instance().toLogin = [] { LoginUtils::toLogin(); };
  bindRoute<SignInLogic>("/signIn", "SignInPage.qml");
  bindRoute<SignUpLogic>("/signUp", "SignUpPage.qml");
  bindRoute<ForgetPasswordLogic>("/forgetPassword", "ForgetPasswordPage.qml");
  bindRoute<AccountLogic>("/account", "AccountPage.qml");
  bindRoute<DeviceListLogic>("/devices", "DevicesPage.qml");
  bindRoute<LoginLimitedLogic>("/loginLimited", "LoginLimitedPage.qml");
  bindRoute<ChangePasswordLogic>("/changePassword", "ChangePasswordPage.qml");
  bindRoute<SetPasswordLogic>("/setPassword", "SetPasswordPage.qml");
  bindRoute<DeleteAccountLogic>("/deleteAccount", "DeleteAccountPage.qml");
  bindRoute<LoginLogic>("/login", "LoginPage.qml");
}

}  // namespace appcore::page
