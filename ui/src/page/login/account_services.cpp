/*
 * Binds the actions of the account pages to the network, dialog, router and storage singletons.
 * The lambdas capture nothing and look up their target when called, so building the table needs no
 * router or network yet. Entries that return a task leave the waiting to the caller; void entries
 * that start one detach it, and its result is not reported back. Pages reach the table through
 * shared(), which is filled on first use and can be changed afterwards. whileLoading wraps a
 * request in the table's own loading entries, so a replaced set is used there too.
 */
#include "page/login/account_services.hpp"

#include <stdexcept>

#include "components/dialog/dialog_utils.hpp"
#include "components/utils/utils.hpp"
#include "config/user_utils.hpp"
#include "global/logger_manager.hpp"
#include "internationalization/translation_store.hpp"
#include "network/member_info_api.hpp"
#include "network/request/api_classes.hpp"
#include "network/websocket/websocket_utils.hpp"
#include "platform/device_utils.hpp"
#include "router/detach.hpp"
#include "router/router.hpp"
#include "tools/analytics/event_utils.hpp"

namespace appcore::page {
namespace {

// Turns a missing router into a logic_error instead of a null dereference. The route entries call
// this each time and so follow a change of the current router.
router::Router& router() {
  auto* current = router::Router::current();
  if (!current) throw std::logic_error("no router yet");
  return *current;
}

// A coroutine, so it owns the name and arguments for as long as the route is open. A missing
// router is therefore reported when the task is awaited, while back and popUntil throw straight at
// the caller.
QCoro::Task<QVariant> pushRoute(QString name, QVariant arguments) {
  auto pushing = router().push(std::move(name), std::move(arguments));
  QVariant result = co_await std::move(pushing);
  co_return result;
}

}  // namespace

// The order matters: the indicator is up before the request starts, and the answer is handed over
// only once the indicator is gone, so a toast or dialog of the caller comes after it. A refused
// answer is returned like a good one, and the caller has to check isSuccess.
QCoro::Task<NetResponse> AccountServices::whileLoading(QObject* owner,
                                                       std::function<ApiCall()> request) {
  showLoading();
  auto call = request();
  const NetResponse answer = co_await router::owned(owner, std::move(call));
  auto dismissing = dismissLoading();
  // Guarded a second time because the owner can also go away while the indicator is closing, after
  // the answer has arrived.
  co_await router::owned(owner, std::move(dismissing));
  co_return answer;
}

AccountServices AccountServices::standard() {
  using network::BaseApi;
  using network::BaseClientUserApi;
  using network::ClientUserApi;
  AccountServices s;
  s.signIn = [](std::string email, std::string password) {
    return BaseApi::instance().signIn(std::move(email), std::move(password));
  };
  s.getLogicToken = [](std::string token, std::string type) {
    return BaseApi::instance().getLogicToken(std::move(token), std::move(type));
  };
  s.getUserInfo = [](std::optional<std::string> token) {
    return BaseClientUserApi::instance().getUserInfo(std::move(token));
  };
  s.refreshMemberInfo = [] { return network::MemberInfoApi::instance().refreshMemberInfo(); };
  s.sendSignUpCode = [](std::string email) {
    return BaseApi::instance().sendSignUpCode(std::move(email));
  };
  s.signUp = [](std::string email, std::string password, std::string code) {
    return BaseApi::instance().signUp(std::move(email), std::move(password), std::move(code));
  };
  s.sendForgetPwdCode = [](std::string email) {
    return ClientUserApi::instance().sendForgetPwdCode(std::move(email));
  };
  s.forgetPassword = [](std::string email, std::string password, std::string code) {
    return ClientUserApi::instance().forgetPassword(std::move(email), std::move(password),
                                                    std::move(code));
  };
  s.logout = [] { return BaseApi::instance().logout(); };
  s.getDeviceList = [] { return network::DeviceApi::instance().getDeviceList(); };
  s.removeDevices = [](std::string token, std::string flag, std::vector<std::int64_t> ids) {
    return ClientUserApi::instance().removeDeviceWithBaseToken(std::move(token), std::move(flag),
                                                               std::move(ids));
  };
  s.modifyPwd = [](std::string oldPwd, std::string newPwd) {
    return BaseClientUserApi::instance().modifyPwd(std::move(oldPwd), std::move(newPwd));
  };
  s.initPassword = [](std::string password) {
    return BaseClientUserApi::instance().initPassword(std::move(password));
  };
  s.deleteAccount = [] { return BaseClientUserApi::instance().deleteAccount(); };

  s.toast = [](const QString& text) { components::ToastUtils::show(text); };
  // Detached so that the request can start while the indicator is showing. The entry below returns
  // its task instead, because whileLoading waits for the closing.
  s.showLoading = [] { router::detach(components::DialogUtils::showLoading()); };
  s.dismissLoading = [] { return components::DialogUtils::dismissDialog(); };
  s.showInfoDialog = [](const QString& text, std::optional<QString> icon,
                        std::function<void()> onPressed) {
    components::DialogUtils::showInfoDialog(text, std::nullopt, std::move(icon),
                                            std::move(onPressed));
  };
  s.tr = [](const char* key) { return QString::fromStdString(i18n::tr(key)); };

  s.push = [](QString name, QVariant arguments) {
    return pushRoute(std::move(name), std::move(arguments));
  };
  s.back = [](QVariant result) { router().back(result); };
  s.popUntil = [](QString name) { router().popUntil(name); };
  // Returns without waiting for the pushed route, so no result of that page can be had here.
  s.offNamedUntil = [](QString name, QString until) {
    router::detach(router().offNamedUntil(std::move(name), std::move(until)));
  };

  // The names are compared by their text. A name that is none of the three sends nothing and
  // raises no error.
  s.sendEvent = [](std::string name) {
    using tools::analytics::EventUtils;
    if (name == AccountEvents::signIn) router::detach(EventUtils::setSignInEvent());
    if (name == AccountEvents::signUp) router::detach(EventUtils::setSignUpEvent());
    if (name == AccountEvents::signOut) router::detach(EventUtils::setSignOutEvent());
  };
  s.writeUserFile = [] { config::UserUtils::updateUserInfoFile(); };
  s.connectPushChannel = [] { router::detach(network::WebsocketUtils::instance().connect()); };
  s.writeOperationLog = [](const std::string& text) {
    global::LoggerManager::instance().writeOperationLog(text);
  };
  s.openExternal = [](const QUrl& url) { return utils::UrlLauncher::current().open(url); };
  s.deviceId = [] { return platform::DeviceUtils::getDeviceId(); };
  // Both parts are needed: "en" with "US" gives "en_US", while a language without a country gives
  // an empty string, not "en".
  s.currentLocale = [] {
    const auto& locale = i18n::TranslationStore::instance().locale();
    if (!locale || locale->languageCode.empty() || locale->countryCode.empty())
      return std::string();
    return locale->languageCode + "_" + locale->countryCode;
  };
  s.signInPageUrl = [] { return network::NetUrl::signInH5(); };
  // The return type is written out because a deduced one would drop the reference, and changes
  // such as a new signState would not reach the shared state.
  s.globalState = []() -> global::GlobalState& { return global::GlobalState::instance(); };
  return s;
}

AccountServices& AccountServices::shared() {
  // Made once, on the first call, and handed out by reference. An entry replaced later is seen by
  // every page that calls shared() again.
  static AccountServices services = standard();
  return services;
}

}  // namespace appcore::page
