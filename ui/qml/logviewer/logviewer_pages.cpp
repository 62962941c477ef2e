/*
 * Makes the log screen reachable by binding its route to a page and controller.
 */
#include "logviewer_pages.hpp"

#include "page/logviewer/log_logic.hpp"
#include "router/app_pages.hpp"

namespace appcore::page {

void registerLogViewerPages() {
  router::AppPages::bindPage<LogLogic>("/log", "LogViewer/LogPage.qml");
}

}  // namespace appcore::page
