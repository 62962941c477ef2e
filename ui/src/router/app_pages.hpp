#pragma once

// The route table the application starts with. Every route is listed; a page not built yet
// shows the placeholder page and registers no controller. Each QML area binds its routes in its
// `<area>_pages.cpp` with AppPages::bindPage before the root view makes its router; the router
// then hands each pushed page its controller as the page's required `logic`.

#include <QString>
#include <QUrl>
#include <vector>

#include "router/router.hpp"

namespace appcore::router {

struct AppPages {
  static constexpr const char* kInitial = "/main";
  // Where every QML module of the library lies: the import path Qt searches by itself.
  static constexpr const char* kModules = "qrc:/qt-project.org/imports/AppCore/";
  static constexpr const char* kPlaceholderPage =
      "qrc:/qt-project.org/imports/AppCore/PlaceholderPage.qml";

  // The 20 routes in their order.
  static std::vector<RouteEntry>& routes();
  // Gives `name` its page and binding; false for a name outside the table.
  static bool bind(const QString& name, QUrl page, Binding binding);
  // Gives `name` the page at `file` under kModules ("Login/SignInPage.qml") with `Logic` as
  // the page's controller.
  template <class Logic>
  static bool bindPage(const char* name, const char* file) {
    return bind(QString::fromLatin1(name), pageUrl(file),
                [](Bindings& bindings) { bindings.pageLogic<Logic>(); });
  }
  static QUrl pageUrl(const char* file);
};

}  // namespace appcore::router
