/*
 * Binds the router's initial route to the main page, with a callback that puts MainRouteLogic into
 * the route's bindings.
 */
#include "main_pages.hpp"

#include "page/main/main_page.hpp"
#include "router/app_pages.hpp"

namespace appcore::page {

void registerMainPages() {
  using router::AppPages;
  AppPages::bind(QString::fromLatin1(AppPages::kInitial), AppPages::pageUrl("Main/MainPage.qml"),
                 [](router::Bindings& bindings) { bindings.lazyPut<MainRouteLogic>(); });
}

}  // namespace appcore::page
