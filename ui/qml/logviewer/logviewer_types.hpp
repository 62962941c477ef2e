#pragma once

// The controller types of the AppCore.LogViewer pages, for their typed `logic`.

#include <QQmlEngine>

#include "page/logviewer/log_logic.hpp"

namespace appcore::page {

struct LogLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::LogLogic)
  QML_NAMED_ELEMENT(LogLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

}  // namespace appcore::page
