/*
 * Ties the device screens to their routes and asks before a device is removed. Registration puts
 * one DeviceActions object into the AppCore.Devices QML module; its removal call opens a dialog
 * whose confirm handler hands the row to the list's controller.
 */
#include "devices_pages.hpp"

#include <QPointer>
#include <QtQml>

#include "components/dialog/dialog_utils.hpp"
#include "page/devices/device_list_logic.hpp"
#include "page/login/account_services.hpp"
#include "router/app_pages.hpp"

namespace appcore::page {

void DeviceActions::confirmRemoval(DeviceListLogic* deviceListLogic, const QVariantMap& entry) {
  QPointer<DeviceListLogic> logic(deviceListLogic);
  if (!logic) return;
  // The dialog may outlast the page, so the handler keeps its own copy of entry and a QPointer,
  // which turns null once the controller is destroyed.
  components::DialogUtils::showConfirmDialog([]() -> QCoro::Task<void> { co_return; },
                                             [logic, entry]() -> QCoro::Task<void> {
                                               if (logic) logic->runRemoveDevice(entry);
                                               co_return;
                                             },
                                             AccountServices::shared().tr("offlineConfirm"));
}

void registerDevicesPages() {
  static DeviceActions* const actions = new DeviceActions();  // lives for the whole process
  qmlRegisterSingletonInstance("AppCore.Devices", 1, 0, "DeviceActions", actions);
  using router::AppPages;
  AppPages::bindPage<DeviceListLogic>("/devices", "Devices/DevicesPage.qml");
  AppPages::bindPage<LoginLimitedLogic>("/loginLimited", "Devices/LoginLimitedPage.qml");
}

}  // namespace appcore::page
