#pragma once

// The sign-in of the application: the web sign-in through the system's browser, and the
// pipeline every way of signing in ends in (base token for this device's token, the user record,
// the closing steps). All static; the shared AccountServices and WebAuthSession do the work.

#include <QCoroTask>
#include <QString>
#include <QVariant>
#include <optional>
#include <string>

namespace appcore::page {

struct SignInArgs {
  std::optional<std::string> baseToken = std::nullopt;
  std::optional<std::string> email = std::nullopt;
  // Already encrypted.
  std::optional<std::string> password = std::nullopt;
  std::optional<std::string> type = std::nullopt;
};

struct LoginUtils {
  static constexpr const char* kPasswordType = "password";
  static constexpr const char* kNoLicense = "ERR_NO_ENOUGH_LICENSE";
  static constexpr const char* kDefaultLanguage = "en_US";

  // Starts the web sign-in; callers do not wait.
  static void toLogin();
  static QCoro::Task<void> toLoginNative();
  static QCoro::Task<bool> signIn(SignInArgs args);
  static QCoro::Task<bool> handleResult(QString url);
  // The sign-in page with a new request code.
  static QString getUrl(const QString& scheme);
  // The request code before its percent-encoding: AES Base64 of the compact JSON.
  static std::string requestCode(const QString& scheme);
  static QString getCallbackUrlScheme();
  static void setCallbackUrlScheme(QString scheme);
  static void signInSuccess();
  // A sign-in restored from the user file at start-up: the member refresh (joining one in
  // flight), then the push channel as a sign-in opens it, so that a device removed while the
  // application was closed is signed out. Nothing without a signed-in user.
  static QCoro::Task<void> restoreSession();
  // The device-limit page, then the pipeline again when it closes with true.
  static QCoro::Task<void> deviceLimit(QVariantMap arguments);

  // The web sign-in itself, for tests that await it.
  static QCoro::Task<void> signInWithH5();
};

}  // namespace appcore::page
