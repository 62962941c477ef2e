/*
 * Drives a browser view through the web sign-in and catches the moment it reaches the callback
 * address. The navigation and page events all test the URL with isLoginCallback and pass a match
 * to handleOnce, which starts the token pipeline in a detached coroutine. Other pages only switch
 * the loading indicator and write to the operation log.
 */
#include "page/login/login_logic.hpp"

#include <QDebug>
#include <QSysInfo>

#include "page/login/account_services.hpp"
#include "page/login/login_utils.hpp"
#include "page/login/web_auth_session.hpp"
#include "router/detach.hpp"

namespace appcore::page {
namespace {

// Only what the log may hold: the callback's query carries a token.
std::string logged(const QString& url) {
  return QUrl(url).toString(QUrl::RemoveQuery | QUrl::RemoveFragment).toStdString();
}

// Takes the URL by value because the detached coroutine can outlive the string its caller holds.
// The indicator goes away whether the pipeline answers true or false.
QCoro::Task<void> handleCallback(QString url) {
  auto& s = AccountServices::shared();
  s.showLoading();
  auto handling = LoginUtils::handleResult(std::move(url));
  co_await std::move(handling);
  auto dismissing = s.dismissLoading();
  co_await std::move(dismissing);
}

}  // namespace

QString LoginLogic::userAgent() {
  // No Android description here: the system's version and name stand in for release and model.
  return QStringLiteral("Mozilla/5.0 (Linux; Android ") + QSysInfo::productVersion() +
         QStringLiteral("; ") + QSysInfo::prettyProductName() +
         QStringLiteral(
             "; ) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/87.0.4280.141 Mobile "
             "Safari/537.36 Chrome/11.5.10.0");
}

// The address is built here, not in the constructor, because it carries a request code with the
// current time and a new client id.
void LoginLogic::onReady() {
  url_ = QUrl(LoginUtils::getUrl(LoginUtils::getCallbackUrlScheme()));
  emit urlChanged();
}

bool LoginLogic::isLoginCallback(const QString& url) {
  return WebAuthSession::isCallback(url, LoginUtils::getCallbackUrlScheme());
}

bool LoginLogic::navigationRequest(const QString& url) {
  if (!isLoginCallback(url)) {
    qDebug().noquote() << "allowing navigation to" << QString::fromStdString(logged(url));
    return true;
  }
  qDebug().noquote() << "blocking navigation to" << QString::fromStdString(logged(url));
  handleOnce(url);
  return false;
}

void LoginLogic::handleOnce(const QString& url) {
  if (handled_) return;
  // Set before the coroutine starts, so an event arriving while it runs finds the callback taken.
  // It is not reset: one controller handles one callback.
  handled_ = true;
  router::detach(handleCallback(url));
}

void LoginLogic::pageStarted(const QString& url) {
  auto& s = AccountServices::shared();
  s.writeOperationLog("Page started loading: " + logged(url));
  if (isLoginCallback(url)) {
    handleOnce(url);
  } else {
    // Not shown for the callback, where handleCallback shows its own indicator.
    s.showLoading();
  }
}

void LoginLogic::pageFinished(const QString& url) {
  auto& s = AccountServices::shared();
  if (isLoginCallback(url)) {
    handleOnce(url);
  } else {
    // Skipped for the callback, since the pipeline may still be running and dismisses the
    // indicator itself when it ends.
    router::detach(s.dismissLoading());
  }
  s.writeOperationLog("Page finished loading: " + logged(url));
}

void LoginLogic::progress(int percent) {
  AccountServices::shared().writeOperationLog(
      "WebView is loading (progress : " + std::to_string(percent) + "%)");
}

void LoginLogic::resourceError(int code, const QString& description, const QString& type,
                               bool mainFrame) {
  auto& s = AccountServices::shared();
  // An error in a subframe ends the indicator as well; mainFrame is only logged.
  router::detach(s.dismissLoading());
  s.writeOperationLog("Page resource error:\n  code: " + std::to_string(code) +
                      "\n  description: " + description.toStdString() +
                      "\n  errorType: " + type.toStdString() +
                      "\n  isForMainFrame: " + (mainFrame ? "true" : "false") + "\n          ");
}

}  // namespace appcore::page
