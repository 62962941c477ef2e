#pragma once

// The device list ("/devices"): every device of the account, this device first, any other one
// signed out one at a time; and the device-limit page ("/loginLimited"), which signs the ticked
// devices of a refused sign-in out with its base token and closes with true.

#include <QCoroTask>
#include <QVariantList>
#include <QVariantMap>

#include "page/login/page_logic.hpp"

namespace appcore::page {

class DeviceListLogic : public PageLogic {
  Q_OBJECT
  // Rows: "name", "loginDate", "loggedTime", "code", "deviceID", "isCurrent", "removable".
  Q_PROPERTY(QVariantList deviceList READ deviceList NOTIFY deviceListChanged)

 public:
  using PageLogic::PageLogic;

  void onReady() override;
  QCoro::Task<void> getDeviceList();
  QCoro::Task<void> getDeviceListSuccess(QVariantList list);
  QCoro::Task<void> removeDevice(QVariantMap entry);
  Q_INVOKABLE void runRemoveDevice(const QVariantMap& entry);

  QVariantList deviceList() const { return deviceList_; }

 signals:
  void deviceListChanged();

 private:
  QVariantList deviceList_;
};

class LoginLimitedLogic : public PageLogic {
  Q_OBJECT
  // Rows: "name", "loginDate", "loggedTime", "deviceID", "isCheck".
  Q_PROPERTY(QVariantList deviceList READ deviceList NOTIFY deviceListChanged)
  Q_PROPERTY(bool canRemove READ canRemove NOTIFY deviceListChanged)

 public:
  using PageLogic::PageLogic;

  void onReady() override;
  Q_INVOKABLE void setChecked(int index, bool checked);
  // The ticked rows in list order.
  QVariantList checkedDevices() const;
  bool canRemove() const { return !checkedDevices().isEmpty(); }
  QCoro::Task<void> removeDevices(QVariantList entries);
  Q_INVOKABLE void runRemoveDevices();
  Q_INVOKABLE void cancel();

  QVariantList deviceList() const { return deviceList_; }
  QString token() const { return token_; }
  QString type() const { return type_; }

 signals:
  void deviceListChanged();

 private:
  QVariantList deviceList_;
  QString token_;
  QString type_;
};

}  // namespace appcore::page
