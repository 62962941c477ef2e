#pragma once

// The route table the application starts with. Every route is listed; a page not built yet
// shows the placeholder page and registers no controller. A page's folder binds its route
// with AppPages::bind before the root view makes its router.

#include <QString>
#include <QUrl>
#include <vector>

#include "router/router.hpp"

namespace appcore::router {

struct AppPages {
  static constexpr const char* kInitial = "/main";
  static constexpr const char* kPlaceholderPage = "qrc:/AppCore/PlaceholderPage.qml";

  // The 20 routes in their order.
  static std::vector<RouteEntry>& routes();
  // Gives `name` its page and binding; false for a name outside the table.
  static bool bind(const QString& name, QUrl page, Binding binding);
};

}  // namespace appcore::router
