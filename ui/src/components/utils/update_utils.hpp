#pragma once

// The update check against the application's appcast: its newest version against ours. In the
// foreground the outcome is a dialog (the download link, already current, or the failure); in the
// background a log line. The first check also starts a background check every day.

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <string>

#include "components/timing.hpp"

namespace appcore::utils {

struct UpdateCheck {
  enum class Outcome { newer, current, failed };
  Outcome outcome = Outcome::failed;
  QString version;  // the newest version of the feed
  QUrl link;        // its download
  QString error;
};

struct UpdateUtils {
  static constexpr std::chrono::seconds kCheckInterval{86400};
  static constexpr std::chrono::milliseconds kFetchTimeout{15000};

  // The environment's feed and the extra CA its certificate may chain to ("" for none).
  static void setFeed(QUrl url, std::string caFile = {});
  // The feed's newest entry against `currentVersion`; never raises.
  static QCoro::Task<UpdateCheck> check(QUrl feed, QString currentVersion, std::string caFile = {});
  static QCoro::Task<void> checkVersionWithUpdater(bool inBackground);
  // Stops the daily check (tests).
  static void stopSchedule();
};

}  // namespace appcore::utils
