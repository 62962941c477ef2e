/*
 * Ties the location list's page and controller to the route name that the controller itself
 * declares.
 */
#include "location_pages.hpp"

#include "page/location/location_list_logic.hpp"
#include "router/app_pages.hpp"

namespace appcore::page {

void registerLocationPages() {
  router::AppPages::bindPage<LocationListLogic>(LocationListLogic::kRoute,
                                                "Location/LocationListPage.qml");
}

}  // namespace appcore::page
