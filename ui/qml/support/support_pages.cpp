#include "support_pages.hpp"

#include "page/support/report_details_logic.hpp"
#include "page/support/report_logic.hpp"
#include "router/app_pages.hpp"

namespace appcore::page {

void registerSupportPages() {
  using router::AppPages;
  AppPages::bindPage<ReportRecordListLogic>("/reportRecordList",
                                            "Support/ReportRecordListPage.qml");
  AppPages::bindPage<ReportProblemLogic>("/reportProblem", "Support/ReportProblemPage.qml");
  AppPages::bindPage<FeedbackLogic>("/feedback", "Support/FeedbackPage.qml");
  AppPages::bindPage<ReportDetailsLogic>("/reportDetails", "Support/ReportDetailsPage.qml");
  AppPages::bindPage<ReplyProblemLogic>("/replyProblem", "Support/ReplyProblemPage.qml");
}

}  // namespace appcore::page
