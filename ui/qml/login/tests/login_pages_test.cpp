// The sign-in pages through the route table (see route_pages_fixture.hpp).

#include <QtQml/qqmlextensionplugin.h>

#include "route_pages_fixture.hpp"

Q_IMPORT_QML_PLUGIN(AppCore_ComponentsPlugin)

namespace appcore::page {
namespace {

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

TEST_F(RoutePagesTest, EachLoginPageLoadsInThreeLocales) {
  showEachInThreeLocales({{"/signIn"}, {"/signUp"}, {"/forgetPassword"}});
}

}  // namespace
}  // namespace appcore::page
