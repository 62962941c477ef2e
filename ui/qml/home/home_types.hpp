#pragma once

// The C++ side of the AppCore.Home QML module.

#include <QQmlEngine>

#include "page/home/home_model.hpp"

namespace appcore::page {

struct HomeModelForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::HomeModel)
  QML_NAMED_ELEMENT(HomeModel)
};

struct CircleMaskForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::CircleMask)
  QML_NAMED_ELEMENT(CircleMask)
};

}  // namespace appcore::page
