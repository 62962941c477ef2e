#pragma once

// The About page ("/about"): the version, the policy pages, the foreground update check, and
// the hidden way into the log viewer: a run of quick logo taps.

#include <QString>
#include <optional>

#include "components/tap_guards.hpp"
#include "router/controller.hpp"
#include "router/scheduler.hpp"

namespace appcore::page {

class AboutLogic : public router::Controller {
  Q_OBJECT
  Q_PROPERTY(QString version READ version NOTIFY versionChanged)

 public:
  // Taps this far apart or more start a new run.
  static constexpr router::Scheduler::Duration kTapGap{500};

  using router::Controller::Controller;

  void onReady() override;
  Q_INVOKABLE void clickUpdate();
  Q_INVOKABLE void showPrivacyPolicy();
  Q_INVOKABLE void showTermsService();
  Q_INVOKABLE void tapLogo();

  QString version() const { return version_; }
  int tapCount() const { return tapCount_; }

 signals:
  void versionChanged();

 private:
  QString version_;
  int tapCount_ = 0;
  std::optional<router::Scheduler::TimePoint> lastTap_;
  components::TapThrottle updateThrottle_;
};

}  // namespace appcore::page
