/*
 * Supplies default service functions and one shared set of them, which owners overwrite singly and
 * reset replaces as a whole.
 */
#include "global/app_services.hpp"

#include <QLocale>

#include "global/logger_manager.hpp"

namespace appcore::global {
namespace {

void note(const std::string& text) {
  try {
    // Only a logic_error is swallowed here; other exceptions reach the caller of the service.
    LoggerManager::instance().writeOperationLog(text);
  } catch (const std::logic_error&) {
    // no operation log yet: nothing to keep the note in
  }
}

AppServices standIns() {
  AppServices services;
  services.showInfoDialog = [](const std::string& title, const std::string& text) {
    note("dialog " + title + ": " + text);
  };
  services.disposeWebsocket = [] { note("websocket dispose"); };
  services.setStartAccelerateEvent = [] { note("event start_accelerate"); };
  services.reportStartConnectFailed = [](const std::string& content) {
    note("exception report start connect failed: " + content);
  };
  // Asks Qt anew on each call; the name joins language and territory, as in "en_US".
  services.currentLocale = [] { return QLocale::system().name().toStdString(); };
  services.toLogin = [] { note("toLogin: the web sign-in is not available"); };
  return services;
}

}  // namespace

AppServices& AppServices::instance() {
  static AppServices services = standIns();
  return services;
}

// Assigns into the same object, so references from instance() stay valid while the installed
// functions are dropped.
void AppServices::reset() { instance() = standIns(); }

}  // namespace appcore::global
