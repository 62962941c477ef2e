#pragma once

// The support, log-viewer and About pages under "AppCore.Support": their routes' bindings, and
// the lookup a page makes of its controller.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QString>

namespace appcore::page {

class SupportPages : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // The controller of `type` on the current route, or null (no router, or a page made by a
  // test, which then sets its logic itself).
  Q_INVOKABLE QObject* find(const QString& type) const;

  // Makes "AppCore.Support" known to QML engines (the module has no plug-in).
  static void registerTypes();
  // Gives the seven routes their pages and bindings; call before the root view makes its router.
  static void bindRoutes();
};

}  // namespace appcore::page
