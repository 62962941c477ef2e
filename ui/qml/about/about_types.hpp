#pragma once

// The controller types of the AppCore.About pages, for their typed `logic`.

#include <QQmlEngine>

#include "page/about/about_logic.hpp"

namespace appcore::page {

struct AboutLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::AboutLogic)
  QML_NAMED_ELEMENT(AboutLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

}  // namespace appcore::page
