#pragma once

// A test's hand on the running application. When ZYVRA_TEST_DRIVER names a socket path, the
// application listens there, for its own user only, to one JSON command per line and answers each
// with one JSON line:
//   {"op": "push", "route": "/about", "arguments": {...}}   the route through the router
//   {"op": "back"}  {"op": "popUntil", "route": "/main"}
//   {"op": "state"}   the top route, the stack's depth, the loading indicator, the open
//                     dialogs, whether a user is signed in, the chosen language's direction
//   {"op": "find", "name": "addTile"}   the visible items of that objectName on the top page
//                                       and the overlay, in window coordinates, with their text
// Unset, nothing listens.

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QQuickWidget;

namespace appcore::prepare {

class RouteDriver : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kVariable = "ZYVRA_TEST_DRIVER";

  // Listens at the variable's path when it is set; the driver lives as long as the view.
  static void startFromEnvironment(QQuickWidget& view);

  RouteDriver(QQuickWidget& view, const QString& path);
  bool listening() const;

  QJsonObject answer(const QJsonObject& command);

 private:
  void serve(QLocalSocket* client);
  QJsonObject state() const;
  QJsonObject find(const QString& name) const;

  QPointer<QQuickWidget> view_;
  QLocalServer* server_;
};

}  // namespace appcore::prepare
