/*
 * Ties the "/about" route to AboutLogic and its QML page when called.
 */
#include "about_pages.hpp"

#include "page/about/about_logic.hpp"
#include "router/app_pages.hpp"

namespace appcore::page {

void registerAboutPages() {
  router::AppPages::bindPage<AboutLogic>("/about", "About/AboutPage.qml");
}

}  // namespace appcore::page
