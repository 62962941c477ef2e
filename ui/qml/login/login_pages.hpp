#pragma once

// The routes of the sign-in and account screens, and the links their pages open.

#include <QObject>
#include <QVariantMap>

namespace appcore::page {

class AccountLinks : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  Q_INVOKABLE void openTerms();
  Q_INVOKABLE void openPrivacy();
  // The device list's "offlineConfirm" question; its confirm removes the row's device.
  Q_INVOKABLE void confirmRemoval(QObject* deviceListLogic, const QVariantMap& entry);
};

// Binds the ten routes to their pages and controllers and registers AccountLinks; once, before the
// root view makes its router.
void registerLoginPages();

}  // namespace appcore::page
