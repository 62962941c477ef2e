#pragma once

// The routes of the device list and the device-limit page, and the list's removal question.

#include <QObject>
#include <QVariantMap>

#include "page/devices/device_list_logic.hpp"

namespace appcore::page {

class DeviceActions : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // The device list's "offlineConfirm" question; its confirm removes the row's device.
  Q_INVOKABLE void confirmRemoval(appcore::page::DeviceListLogic* logic, const QVariantMap& entry);
};

// Binds the two routes to their pages and controllers and registers DeviceActions; once, before
// the root view makes its router.
void registerDevicesPages();

}  // namespace appcore::page
