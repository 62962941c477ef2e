/*
 * Turns a browser callback or an e-mail and password into a signed-in user. signInWithH5 opens the
 * sign-in page, waits for the callback URL and gives it to handleResult, which extracts the base
 * token and type for signIn. signIn exchanges them for a device token, loads the user, fills the
 * shared user module and ends in signInSuccess. A device-limit refusal branches to deviceLimit,
 * which can run signIn again with the same base token. Service calls, messages and the global
 * sign-in state go through the shared AccountServices.
 */
#include "page/login/login_utils.hpp"

#include <QDateTime>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include "config/local_storage.hpp"
#include "config/user_utils.hpp"
#include "entities/account_entities.hpp"
#include "network/query_encoding.hpp"
#include "page/login/account_services.hpp"
#include "page/login/json_fields.hpp"
#include "page/login/web_auth_session.hpp"
#include "router/detach.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::page {
namespace {

AccountServices& services() { return AccountServices::shared(); }

// A function-local static, so it is initialised on first use and one value serves the whole
// process. Changing it affects later URLs and callback checks, not a sign-in already started,
// which keeps its own copy.
QString& callbackScheme() {
  static QString scheme = QStringLiteral("zyvraofficial");
  return scheme;
}

QString text(const std::optional<std::string>& value) {
  return QString::fromStdString(value.value_or(""));
}

// A text member; none when absent or of another kind.
std::optional<std::string> textMember(const network::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  // Stricter than textOf, which turns the integer 5 into "5" and an absent member into "". Here
  // both give no value, so signIn can stop on a missing token.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The refusal's devices as the device-limit page reads them.
QVariantList limitDevices(const NetResponse& response) {
  QVariantList devices;
  const auto list = dataOf(response);
  if (!list.is_array()) return devices;
  for (const auto& entry : list) {
    // A malformed entry is dropped without losing the rest. Inside an object, a wrong kind falls
    // back to a default: a deviceID sent as the string "12" becomes 0.
    if (!entry.is_object()) continue;
    devices.append(QVariant(QVariantMap{
        {"isCheck", boolOf(entry, "isCheck")},
        {"deviceID", static_cast<qint64>(intOf(entry, "deviceID"))},
        {"name", QString::fromStdString(textOf(entry, "name"))},
        {"loginDate", static_cast<qint64>(intOf(entry, "loginDate"))},
    }));
  }
  return devices;
}

}  // namespace

QString LoginUtils::getCallbackUrlScheme() { return callbackScheme(); }
void LoginUtils::setCallbackUrlScheme(QString scheme) { callbackScheme() = std::move(scheme); }

std::string LoginUtils::requestCode(const QString& scheme) {
  // Both an unset locale callback and an empty answer lead to en_US.
  std::string language = services().currentLocale ? services().currentLocale() : std::string();
  if (language.empty()) language = kDefaultLanguage;
  network::Json code = network::Json::object();
  code["scheme"] = scheme.toStdString() + "://";
  code["currentDate"] = QDateTime::currentMSecsSinceEpoch();
  // A new id for each call, so two codes for the same scheme differ even within one millisecond.
  code["clientId"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  code["language"] = language;
  return tools::EncryptUtils::aesEncrypt(code.dump());
}

// The percent-encoding is needed because Base64 can contain "+", "/" and "=", and a "+" left in a
// query may be read as a space.
QString LoginUtils::getUrl(const QString& scheme) {
  const QString page = QString::fromStdString(services().signInPageUrl());
  return page + QStringLiteral("?code=") +
         QString::fromStdString(
             network::encodeQueryValue(requestCode(scheme), network::QueryRule::unreservedOnly));
}

void LoginUtils::toLogin() { router::detach(signInWithH5()); }

QCoro::Task<void> LoginUtils::signInWithH5() {
  auto& s = services();
  auto& state = s.globalState();
  // Raised before the browser opens and lowered as soon as the callback arrives, so it covers the
  // wait in the browser and not the token exchange.
  state.webSignInRunning = true;
  WebAuthSession::instance().follow(WindowServices::current());
  bool loading = false;
  try {
    const QString scheme = getCallbackUrlScheme();
    auto opening = WebAuthSession::instance().start(QUrl(getUrl(scheme)), scheme);
    const QString url = co_await std::move(opening);
    state.webSignInRunning = false;
    s.showLoading();
    loading = true;
    auto handling = handleResult(url);
    co_await std::move(handling);
    // Cleared before the dismissal, so the block at the end does not dismiss a second time.
    loading = false;
    auto dismissing = s.dismissLoading();
    co_await std::move(dismissing);
  } catch (const std::exception& failure) {
    const std::string what = failure.what();
    // A cancellation is recognised by its text inside the exception message, so kCanceled must
    // stay part of what WebAuthSession throws. It is a normal end and is not logged.
    if (what.find(WebAuthSession::kCanceled) != std::string::npos) {
      // Ended by a newer sign-in, which keeps the flag.
      if (!WebAuthSession::instance().waiting()) state.webSignInRunning = false;
      co_return;
    }
    s.writeOperationLog("Login auth error: " + what);
  }
  // Reached with loading still true when handleResult threw. The dismissal stands here because C++
  // does not allow co_await inside a catch block.
  if (loading) {
    auto dismissing = s.dismissLoading();
    co_await std::move(dismissing);
  }
}

QCoro::Task<void> LoginUtils::toLoginNative() {
  auto pushing = services().push(QStringLiteral("/signIn"), {});
  co_await std::move(pushing);
}

QCoro::Task<bool> LoginUtils::handleResult(QString url) {
  const QUrl parsed(url);
  if (parsed.host() != QStringLiteral("auth") || parsed.path() != QStringLiteral("/callback")) {
    co_return false;
  }
  const QUrlQuery query(parsed);
  if (!query.hasQueryItem(QStringLiteral("token")) || !query.hasQueryItem(QStringLiteral("type"))) {
    // A callback without a token or type opens the e-mail page instead. Detached, so the caller
    // can drop its loading indicator without waiting for that page.
    router::detach(toLoginNative());
    co_return false;
  }
  auto& s = services();
  if (s.globalState().isSignIn()) {
    s.toast(s.tr("doNotSignInRepeat"));
    co_return false;
  }
  SignInArgs args;
  args.baseToken = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toStdString();
  args.type = query.queryItemValue(QStringLiteral("type"), QUrl::FullyDecoded).toStdString();
  auto signing = signIn(std::move(args));
  co_return co_await std::move(signing);
}

// Accepts either an e-mail with an encrypted password or a base token with its type; an e-mail
// takes precedence. Each step needs the previous one's result, and a failed step returns false
// before the user module is touched.
QCoro::Task<bool> LoginUtils::signIn(SignInArgs args) {
  auto& s = services();
  std::optional<std::string> baseToken = args.baseToken;
  std::optional<std::string> type = args.type;
  if (args.email) {
    auto call = s.signIn(*args.email, args.password.value_or(""));
    const NetResponse answer = co_await std::move(call);
    // Drops any base token the caller passed, so a refused password cannot continue with it.
    baseToken.reset();
    if (answer.isSuccess()) {
      baseToken = textMember(dataOf(answer), "baseToken");
    } else {
      s.toast(text(answer.msg));
    }
    type = kPasswordType;
  }
  if (!baseToken || !type) co_return false;

  auto exchange = s.getLogicToken(*baseToken, *type);
  const NetResponse tokenAnswer = co_await std::move(exchange);
  if (!tokenAnswer.isSuccess()) {
    s.toast(text(tokenAnswer.msg));
    if (tokenAnswer.code && *tokenAnswer.code == kNoLicense) {
      // Detached so that this call returns false at once and its caller can hide the indicator
      // while the user chooses a device. The base token and type travel along for the retry.
      router::detach(deviceLimit(QVariantMap{{"deviceList", limitDevices(tokenAnswer)},
                                             {"token", QString::fromStdString(*baseToken)},
                                             {"type", QString::fromStdString(*type)}}));
    }
    co_return false;
  }
  const auto token = textMember(dataOf(tokenAnswer), "token");
  if (!token) co_return false;

  auto loading = s.getUserInfo(*token);
  const NetResponse userAnswer = co_await std::move(loading);
  if (!userAnswer.isSuccess()) {
    s.toast(text(userAnswer.msg));
    co_return false;
  }
  const auto data = dataOf(userAnswer);
  if (!data.is_object()) co_return false;
  auto record = entities::UserInfoResponseData::fromJson(data);
  // These three come from the exchange and the caller, so they are set after fromJson and replace
  // whatever it read.
  record.token = *token;
  record.baseToken = *baseToken;
  record.loginType = *type;
  // In place before the member refresh and before signInSuccess writes the user file.
  config::UserUtils::userModule() = config::UserUtils::Record(std::move(record));
  if (args.email && !args.email->empty()) {
    config::LocalStorage::setString(config::StorageKeys::account, *args.email);
  }
  auto refreshing = s.refreshMemberInfo();
  co_await std::move(refreshing);
  signInSuccess();
  co_return true;
}

// Reads the token and type before the page opens, then retries the pipeline with them. If the
// limit still applies, signIn opens this page again.
QCoro::Task<void> LoginUtils::deviceLimit(QVariantMap arguments) {
  auto& s = services();
  const std::string token = arguments.value("token").toString().toStdString();
  const std::string type = arguments.value("type").toString().toStdString();
  auto page = s.push(QStringLiteral("/loginLimited"), arguments);
  const QVariant result = co_await std::move(page);
  // The type is checked first because QVariant converts other kinds: the string "true" would pass
  // toBool alone. Closing the page without a true answer ends the attempt.
  if (!(result.typeId() == QMetaType::Bool && result.toBool())) co_return;
  s.showLoading();
  SignInArgs again;
  again.baseToken = token;
  again.type = type;
  auto retry = signIn(std::move(again));
  co_await std::move(retry);
  auto dismissing = s.dismissLoading();
  co_await std::move(dismissing);
}

QCoro::Task<void> LoginUtils::restoreSession() {
  auto& s = services();
  if (!s.globalState().isSignIn()) co_return;
  auto refreshing = s.refreshMemberInfo();
  co_await std::move(refreshing);
  // The refresh may have found the token refused and signed the user out.
  if (s.globalState().isSignIn()) s.connectPushChannel();
}

void LoginUtils::signInSuccess() {
  auto& s = services();
  // The state changes first, so listeners to the sign-in event already find a signed-in user.
  s.globalState().signState = global::SignState::signIn();
  s.sendEvent(AccountEvents::signIn);
  s.writeUserFile();
  s.connectPushChannel();
  s.popUntil(QStringLiteral("/main"));
  s.toast(s.tr("signSuccess"));
}

}  // namespace appcore::page
