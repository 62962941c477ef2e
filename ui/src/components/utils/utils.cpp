/*
 * These helpers answer small questions of the screens from the build settings, the local storage
 * and the current language. The time texts share one pattern: the overload without a "now" reads
 * the clock and passes it on, and the other one does the arithmetic. The link launcher and the
 * closing action live in replaceable process-wide slots that fall back to the desktop's own
 * behaviour while empty.
 */
#include "components/utils/utils.hpp"

#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QWindow>
#include <stdexcept>

#include "components/utils/build_info.hpp"
#include "config/local_storage.hpp"
#include "internationalization/translation_store.hpp"

namespace appcore::utils {
namespace {
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

class DesktopLauncher : public UrlLauncher {
 public:
  bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

// The slot is created on first use, so it is ready even for callers that run during static
// initialization.
std::shared_ptr<UrlLauncher>& launcher() {
  static std::shared_ptr<UrlLauncher> installed;
  return installed;
}

std::function<void()>& appCloser() {
  static std::function<void()> closer;
  return closer;
}

// The slash is added here, so neither the origin nor the path should bring one.
QUrl websitePage(const char* path) {
  return QUrl(QString::fromLatin1(build_info::kWebsiteOrigin) + QLatin1Char('/') +
              QLatin1String(path));
}
}  // namespace

bool Utils::isCorrectPsw(std::string_view text) {
  // The stored password is compared first, so one that breaks the rule below still passes. With
  // nothing stored, the empty text passes here as well.
  if (text == config::LocalStorage::getString(kPasswordKey)) return true;
  // \A and \z: PCRE's "$" would also match before a final line feed.
  static const QRegularExpression rule(
      QStringLiteral(R"re(\A[A-Za-z0-9!@#$%^&*()-_=+,<.>/?\|]{6,}\z)re"));
  // The text is decoded before matching, so an accented letter is one character outside the class
  // and not a pair of bytes.
  return rule.match(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))).hasMatch();
}

std::string Utils::getAppVersionName() { return build_info::kVersionName; }

int Utils::getAppVersionCode() {
  const std::string text = build_info::kBuildNumber;
  std::size_t used = 0;
  const int code = std::stoi(text, &used);
  // stoi stops at the first character that is no digit. "12a" would give 12 with two of three
  // characters used, and this comparison turns that into an error. Text without any leading number
  // raises the same exception type inside stoi.
  if (used != text.size()) throw std::invalid_argument("build number is not a number: " + text);
  return code;
}

bool Utils::isRtlLanguages() {
  return i18n::isRtlLanguage(i18n::TranslationStore::instance().locale());
}

std::string Utils::calLastSignIn(std::int64_t milliseconds) {
  return calLastSignIn(milliseconds, nowMs());
}

std::string Utils::calLastSignIn(std::int64_t milliseconds, std::int64_t now) {
  const std::int64_t elapsed = now - milliseconds;
  // Division rounds toward zero and every test below asks for more than zero, so a time in the
  // future falls through to "0 minutes".
  const std::int64_t days = elapsed / kDay;
  const auto text = [](std::int64_t count, const char* unit) {
    return std::to_string(count) + " " + i18n::TranslationStore::instance().trPlural(unit, count);
  };
  // The largest unit that fits wins, with years of 365 and months of 30 days: 400 days give 1
  // year, 364 days give 12 months.
  if (days / 365 > 0) return text(days / 365, "years");
  if (days / 30 > 0) return text(days / 30, "months");
  if (days > 0) return text(days, "days");
  if (elapsed / kHour > 0) return text(elapsed / kHour, "hours");
  if (elapsed / kMinute > 0) return text(elapsed / kMinute, "minutes");
  return text(0, "minutes");
}

std::string TimeUtils::formatTimeAgo(std::int64_t milliseconds) {
  return formatTimeAgo(milliseconds, nowMs());
}

std::string TimeUtils::formatTimeAgo(std::int64_t milliseconds, std::int64_t now) {
  const std::int64_t elapsed = now - milliseconds;
  const auto text = [](const char* key, std::int64_t count) { return i18n::trPlural(key, count); };
  if (elapsed < kMinute) return text("minutesAgo", 1);  // also a time in the future
  if (elapsed < kHour) return text("minutesAgo", elapsed / kMinute);
  if (elapsed < kDay) return text("hoursAgo", elapsed / kHour);
  const std::int64_t days = elapsed / kDay;
  if (days < 30) return text("daysAgo", days);
  // Years are tested before months, otherwise 365 days would read as 12 months. For 800 days the
  // result is 800 / 365 = 2.
  if (days > 364) return text("yearsAgo", days / 365);
  return text("monthsAgo", days / 30);
}

QUrl Constant::privacyPolicyUri() { return websitePage("privacy-policy"); }
QUrl Constant::termsServiceUri() { return websitePage("terms-of-use"); }
QUrl Constant::accountCancellationPolicyUri() {
  return websitePage("zyvra-app-account-cancellation-policy");
}

UrlLauncher& UrlLauncher::current() {
  // An empty slot is filled with the desktop launcher. The reference returned is good until
  // setCurrent installs another one.
  if (!launcher()) launcher() = std::make_shared<DesktopLauncher>();
  return *launcher();
}

void UrlLauncher::setCurrent(std::shared_ptr<UrlLauncher> installed) {
  // A null pointer is allowed and brings the desktop launcher back at the next use.
  launcher() = std::move(installed);
}

void setAppCloser(std::function<void()> closer) { appCloser() = std::move(closer); }

void closeApp() {
  // An installed closer takes over completely: the windows are not destroyed and the loop is not
  // ended here.
  if (appCloser()) return appCloser()();
  for (QWindow* window : QGuiApplication::topLevelWindows()) window->destroy();
  QCoreApplication::quit();
}

}  // namespace appcore::utils
