#pragma once

// Small shared helpers of the screens: the password rule, the application's version, the
// right-to-left test, relative time texts, the policy links and how links are opened.

#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appcore::utils {

struct Utils {
  static constexpr std::string_view kPasswordKey = "password_key";

  // The stored password itself, or six or more of the allowed signs (the class's ")-_" is a
  // range, so digits, capitals and ":;<=>?@[\]^" pass too).
  static bool isCorrectPsw(std::string_view text);
  static std::string getAppVersionName();
  // Raises std::invalid_argument when the build number is not a number.
  static int getAppVersionCode();
  static bool isRtlLanguages();
  // How long ago a time (ms since the epoch) was, for the device lists: "3 days".
  static std::string calLastSignIn(std::int64_t milliseconds);
  static std::string calLastSignIn(std::int64_t milliseconds, std::int64_t nowMilliseconds);
};

struct TimeUtils {
  // The relative age of a ticket: "%s minutes ago" with the number, up to years.
  static std::string formatTimeAgo(std::int64_t milliseconds);
  static std::string formatTimeAgo(std::int64_t milliseconds, std::int64_t nowMilliseconds);
};

// The fixed links of the website's policy pages.
struct Constant {
  static QUrl privacyPolicyUri();
  static QUrl termsServiceUri();
  static QUrl accountCancellationPolicyUri();
};

// Opens links in the external browser; a recording launcher replaces it in tests.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  virtual bool open(const QUrl& url) = 0;

  static UrlLauncher& current();
  static void setCurrent(std::shared_ptr<UrlLauncher> launcher);
};

// Destroys the application's main window, which ends the application.
void closeApp();
// The window manager's part of closeApp; every top-level window and the loop by default.
void setAppCloser(std::function<void()> closer);

}  // namespace appcore::utils
