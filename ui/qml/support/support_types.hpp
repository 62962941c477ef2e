#pragma once

// The controller types of the AppCore.Support pages, for their typed `logic`.

#include <QQmlEngine>

#include "page/support/report_details_logic.hpp"
#include "page/support/report_logic.hpp"

namespace appcore::page {

struct ReportRecordListLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::ReportRecordListLogic)
  QML_NAMED_ELEMENT(ReportRecordListLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct ReportProblemLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::ReportProblemLogic)
  QML_NAMED_ELEMENT(ReportProblemLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct FeedbackLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::FeedbackLogic)
  QML_NAMED_ELEMENT(FeedbackLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct ReportDetailsLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::ReportDetailsLogic)
  QML_NAMED_ELEMENT(ReportDetailsLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct ReplyProblemLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::ReplyProblemLogic)
  QML_NAMED_ELEMENT(ReplyProblemLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

}  // namespace appcore::page
