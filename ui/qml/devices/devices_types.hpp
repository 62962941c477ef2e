#pragma once

// The controller types of the AppCore.Devices pages, for their typed `logic`.

#include <QQmlEngine>

#include "page/devices/device_list_logic.hpp"

namespace appcore::page {

struct DeviceListLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::DeviceListLogic)
  QML_NAMED_ELEMENT(DeviceListLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

struct LoginLimitedLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::page::LoginLimitedLogic)
  QML_NAMED_ELEMENT(LoginLimitedLogic)
  QML_UNCREATABLE("the route makes its page's controller")
};

}  // namespace appcore::page
