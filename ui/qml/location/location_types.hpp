#pragma once

// The C++ side of the AppCore.Location QML module.

#include <QQmlEngine>

#include "page/location/location_list_logic.hpp"

namespace appcore::page {

struct LocationListLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::LocationListLogic)
  QML_NAMED_ELEMENT(LocationListLogic)
  QML_UNCREATABLE("the route makes the location list's controller")
};

}  // namespace appcore::page
