// The device list and the device-limit page through the route table (see route_pages_fixture.hpp).

#include <QtQml/qqmlextensionplugin.h>

#include "route_pages_fixture.hpp"

Q_IMPORT_QML_PLUGIN(AppCore_ComponentsPlugin)

namespace appcore::page {
namespace {

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

TEST_F(RoutePagesTest, EachDevicesPageLoadsInThreeLocales) {
  const QVariantMap limit{
      {"deviceList",
       QVariantList{QVariantMap{{"deviceID", 7}, {"name", "Laptop"}, {"loginDate", 0}}}},
      {"token", "B"},
      {"type", "google"}};
  // The device-limit page fills from its arguments alone; the list would call the back end.
  showEachInThreeLocales({{"/devices"}, {"/loginLimited", limit, true}});
}

}  // namespace
}  // namespace appcore::page
