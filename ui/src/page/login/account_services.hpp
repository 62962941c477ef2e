#pragma once

// What the sign-in and account screens call outside themselves: the back end, the loading
// indicator and toasts, the routes, the analytics events and the push channel. standard() wires
// the UI library's own; tests pass recorders, so every rule runs without a window or a network.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "global/global_state.hpp"
#include "network/net_response.hpp"

namespace appcore::page {

using network::NetResponse;
using ApiCall = QCoro::Task<NetResponse>;

struct AccountServices {
  // Back end. Passwords marked "encrypted" arrive as the AES Base64 text.
  std::function<ApiCall(std::string email, std::string encryptedPassword)> signIn;
  std::function<ApiCall(std::string baseToken, std::string type)> getLogicToken;
  // The given token in "x-token", else the signed-in user's.
  std::function<ApiCall(std::optional<std::string> token)> getUserInfo;
  std::function<QCoro::Task<bool>()> refreshMemberInfo;
  std::function<ApiCall(std::string email)> sendSignUpCode;
  std::function<ApiCall(std::string email, std::string encryptedPassword, std::string code)> signUp;
  std::function<ApiCall(std::string email)> sendForgetPwdCode;
  // The plain password; the call encrypts it.
  std::function<ApiCall(std::string email, std::string password, std::string code)> forgetPassword;
  std::function<ApiCall()> logout;
  std::function<ApiCall()> getDeviceList;
  std::function<ApiCall(std::string token, std::string flag, std::vector<std::int64_t> ids)>
      removeDevices;
  std::function<ApiCall(std::string encryptedOld, std::string encryptedNew)> modifyPwd;
  // The plain password; the call encrypts it.
  std::function<ApiCall(std::string password)> initPassword;
  std::function<ApiCall()> deleteAccount;

  // Dialogs and toasts; the key is looked up with tr by the caller.
  std::function<void(const QString& text)> toast;
  std::function<void()> showLoading;
  std::function<QCoro::Task<void>()> dismissLoading;
  std::function<void(const QString& text, std::optional<QString> icon,
                     std::function<void()> onPressed)>
      showInfoDialog;
  std::function<QString(const char* key)> tr;

  // Routes.
  std::function<QCoro::Task<QVariant>(QString name, QVariant arguments)> push;
  std::function<void(QVariant result)> back;
  std::function<void(QString name)> popUntil;
  // Pops until `until` is on top, then pushes `name` (not awaited).
  std::function<void(QString name, QString until)> offNamedUntil;

  // Side effects nobody waits for.
  std::function<void(std::string name)> sendEvent;
  std::function<void()> writeUserFile;
  std::function<void()> connectPushChannel;
  std::function<void(const std::string& text)> writeOperationLog;
  std::function<bool(const QUrl& url)> openExternal;

  std::function<QCoro::Task<std::string>()> deviceId;
  // "en_US" form; empty when no locale is set.
  std::function<std::string()> currentLocale;
  // The web sign-in page, without its query.
  std::function<std::string()> signInPageUrl;
  std::function<global::GlobalState&()> globalState;

  // Shows the loading indicator, starts `request` and takes its answer, then waits for the
  // indicator to go. Both waits are guarded by `owner` (router::owned): a page that went away
  // meanwhile gets OwnerGone, so awaiting this needs no guard of its own.
  QCoro::Task<NetResponse> whileLoading(QObject* owner, std::function<ApiCall()> request);

  static AccountServices standard();
  // The set the pages use; tests replace it.
  static AccountServices& shared();
};

// Event names of the sign-in area.
struct AccountEvents {
  static constexpr const char* signIn = "user_sign_in";
  static constexpr const char* signUp = "user_register";
  static constexpr const char* signOut = "user_sign_out";
};

}  // namespace appcore::page
