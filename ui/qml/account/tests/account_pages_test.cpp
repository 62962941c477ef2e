// The account pages through the route table (see route_pages_fixture.hpp).

#include <QtQml/qqmlextensionplugin.h>

#include "route_pages_fixture.hpp"

Q_IMPORT_QML_PLUGIN(AppCore_ComponentsPlugin)

namespace appcore::page {
namespace {

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

TEST_F(RoutePagesTest, EachAccountPageLoadsInThreeLocales) {
  showEachInThreeLocales({{"/account"}, {"/changePassword"}, {"/setPassword"}, {"/deleteAccount"}});
}

TEST_F(RoutePagesTest, AccountShowsOnePasswordRow) {
  auto* page = show("/account");
  ASSERT_TRUE(page);
  auto* change = page->findChild<QQuickItem*>("changePasswordRow");
  // Row visibility follows the record's mark read when the page opened.
  auto* set = page->findChild<QQuickItem*>("setPasswordRow");
  ASSERT_TRUE(change && set);
  EXPECT_TRUE(change->isVisible());
  EXPECT_FALSE(set->isVisible());
}

}  // namespace
}  // namespace appcore::page
