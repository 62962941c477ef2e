#pragma once

// The calls the UI runtime makes into parts that live in other folders: the information dialog,
// the push channel's dispose, the analytics events, the exception report, the locale choice and
// the browser sign-in.
// Each owner installs its function at start-up; until then the stand-in only writes the
// operation log (the locale falls back to the system's).

#include <functional>
#include <string>

namespace appcore::global {

struct AppServices {
  // DialogUtils' information dialog: translation keys of the title and the text; its button only
  // closes it.
  std::function<void(const std::string& titleKey, const std::string& textKey)> showInfoDialog;
  // WebsocketUtils.dispose.
  std::function<void()> disposeWebsocket;
  // EventUtils.setStartAccelerateEvent, not awaited.
  std::function<void()> setStartAccelerateEvent;
  // ExceptionReportUtils.report of type start-connect-failed, not awaited.
  std::function<void(const std::string& content)> reportStartConnectFailed;
  // Languages.currentLocale(), e.g. "en_US".
  std::function<std::string()> currentLocale;
  // LoginUtils.toLogin: the browser sign-in, not awaited.
  std::function<void()> toLogin;

  // The installed functions, stand-ins where none is.
  static AppServices& instance();
  // Puts the stand-ins back (tests).
  static void reset();
};

}  // namespace appcore::global
