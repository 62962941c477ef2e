/*
 * Passes the page's actions on to the shared support and account services and keeps only the
 * version text, the tap run and the update throttle itself. The tap run and the throttle both take
 * their time from the router's scheduler, so a replaced clock drives them.
 */
#include "page/about/about_logic.hpp"

#include "components/utils/utils.hpp"
#include "page/support/support_services.hpp"
#include "router/detach.hpp"

namespace appcore::page {

void AboutLogic::onReady() {
  try {
    version_ = QString::fromStdString(SupportServices::shared().versionName());
  } catch (const std::exception&) {
    // The line then reads "version: " with nothing after it.
    version_.clear();
  }
  emit versionChanged();
}

void AboutLogic::clickUpdate() {
  if (!updateThrottle_.tap(router::Scheduler::current().now())) return;
  SupportServices::shared().checkVersion();
}

void AboutLogic::showPrivacyPolicy() {
  AccountServices::shared().openExternal(utils::Constant::privacyPolicyUri());
}

void AboutLogic::showTermsService() {
  AccountServices::shared().openExternal(utils::Constant::termsServiceUri());
}

void AboutLogic::tapLogo() {
  const auto now = router::Scheduler::current().now();
  // The first tap of a run sets the count to 0, not 1, so a logTapCount of 30 needs 31 quick taps.
  if (!lastTap_ || now - *lastTap_ >= kTapGap) {
    tapCount_ = 0;
  } else {
    ++tapCount_;
  }
  lastTap_ = now;
  auto& s = SupportServices::shared();
  if (tapCount_ != s.logTapCount) return;
  // Reset before the build number is read, so a failure there also ends the run.
  tapCount_ = 0;
  int build = 0;
  try {
    build = s.versionCode();
  } catch (const std::exception&) {
    return;
  }
  const QString content = QStringLiteral("version is %1,是否查看日志？").arg(build);
  s.showConfirm(content, [] {
    auto opening = AccountServices::shared().push(QStringLiteral("/log"), {});
    router::detach(std::move(opening));
  });
}

}  // namespace appcore::page
