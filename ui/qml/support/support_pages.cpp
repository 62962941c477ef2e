#include "support_pages.hpp"

#include <QQmlEngine>
#include <QUrl>

#include "page/about/about_logic.hpp"
#include "page/logviewer/log_logic.hpp"
#include "page/support/report_details_logic.hpp"
#include "page/support/report_logic.hpp"
#include "router/app_pages.hpp"
#include "router/router.hpp"

// Made by qt_add_qml_module.
void qml_register_types_AppCore_Support();

namespace appcore::page {
namespace {

QUrl pageUrl(const char* file) {
  return QUrl(QStringLiteral("qrc:/AppCore/Support/") + QString::fromLatin1(file));
}

}  // namespace

QObject* SupportPages::find(const QString& type) const {
  auto* router = router::Router::current();
  if (!router) return nullptr;
  QObject* found = router->find(type);
  if (found) QQmlEngine::setObjectOwnership(found, QQmlEngine::CppOwnership);
  return found;
}

void SupportPages::registerTypes() {
  static const bool registered = [] {
    qml_register_types_AppCore_Support();
    return true;
  }();
  (void)registered;
}

void SupportPages::bindRoutes() {
  registerTypes();
  using router::AppPages;
  using router::Bindings;
  AppPages::bind("/reportRecordList", pageUrl("ReportRecordListPage.qml"),
                 [](Bindings& b) { b.lazyPut<ReportRecordListLogic>(); });
  AppPages::bind("/reportProblem", pageUrl("ReportProblemPage.qml"),
                 [](Bindings& b) { b.lazyPut<ReportProblemLogic>(); });
  AppPages::bind("/feedback", pageUrl("FeedbackPage.qml"),
                 [](Bindings& b) { b.lazyPut<FeedbackLogic>(); });
  AppPages::bind("/reportDetails", pageUrl("ReportDetailsPage.qml"),
                 [](Bindings& b) { b.lazyPut<ReportDetailsLogic>(); });
  AppPages::bind("/replyProblem", pageUrl("ReplyProblemPage.qml"),
                 [](Bindings& b) { b.lazyPut<ReplyProblemLogic>(); });
  AppPages::bind("/log", pageUrl("LogPage.qml"), [](Bindings& b) { b.lazyPut<LogLogic>(); });
  AppPages::bind("/about", pageUrl("AboutPage.qml"), [](Bindings& b) { b.lazyPut<AboutLogic>(); });
}

}  // namespace appcore::page
