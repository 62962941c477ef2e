// Every route of the table opened as the application opens it (through the router of the root
// view, the page finding its controller itself), signed in against the stand-in; any warning Qt
// gives on the way fails the route that caused it.
#include <QQmlProperty>

#include "app_start_fixture.hpp"
#include "page/location/location_list_logic.hpp"
#include "router/app_pages.hpp"

namespace appcore::testing {
namespace {

class RouteTableTest : public AppStartTest {
 protected:
  void SetUp() override {
    AppStartTest::SetUp();
    storeUser(kToken);
  }
  void TearDown() override {
    warnings_.stop();
    AppStartTest::TearDown();
  }
  // The warnings since the last call, cleared. Qt WebEngine's own start-up lines (its module's
  // value types under Qt 6.4, Chromium without a GPU offscreen) are not the pages'.
  static std::vector<std::string> takeWarnings() {
    static const std::vector<std::string> engineLines = {
        "QWebEngineCertificateError is neither a QObject",
        "QWebEngineFullScreenRequest is neither a QObject",
        "QWebEngineLoadingInfo is neither a QObject", "No suitable graphics backend found",
        "crbug/1173575, non-JS module files deprecated."};
    auto lines = std::exchange(QtWarnings::lines(), std::vector<std::string>{});
    std::erase_if(lines, [](const std::string& line) {
      return std::any_of(engineLines.begin(), engineLines.end(),
                         [&](const std::string& start) { return line.starts_with(start); });
    });
    return lines;
  }

  QtWarnings warnings_;
};

TEST_F(RouteTableTest, EveryRouteOpensThroughTheRouterWithoutAWarning) {
  const QVariantMap ticket{{"orderId", 7}, {"status", 0}, {"content", "It stopped."}};
  const std::map<QString, QVariant> arguments = {
      {"/loginLimited",
       QVariantMap{{"deviceList", QVariantList{QVariantMap{
                                      {"deviceID", 7}, {"name", "Laptop"}, {"loginDate", 0}}}},
                   {"token", "B"},
                   {"type", "google"}}},
      {"/reportDetails", QVariantMap{{"workTicket", ticket}}},
      {"/replyProblem", QVariantMap{{"workTicket", ticket}}},
  };
  warnings_.start();
  start();
  EXPECT_EQ(takeWarnings(), std::vector<std::string>{}) << "at start";
  for (const auto& route : router::AppPages::routes()) {
    if (route.name == QLatin1String(router::AppPages::kInitial)) continue;
    SCOPED_TRACE(route.name.toStdString());
    const auto given = arguments.find(route.name);
    ASSERT_NE(router()->toNamed(route.name, given == arguments.end() ? QVariant() : given->second),
              0);
    // The page's first frame, its controller's calls to the stand-in and their answers.
    QTest::qWait(300);
    EXPECT_EQ(router()->currentRoute(), route.name);
    auto* page = currentPage();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(QQmlProperty(page, "routeName").isValid()) << "the placeholder page is shown";
    router()->popUntil(QString::fromLatin1(router::AppPages::kInitial));
    settle();
    EXPECT_EQ(router()->depth(), 1);
    EXPECT_EQ(takeWarnings(), std::vector<std::string>{});
  }
  EXPECT_TRUE(global::GlobalState::instance().isSignIn()) << "no page signed the user out";
}

// The exit locations as the user reaches them: the list from the stand-in, the "All Locations"
// section folding at a tap, a location picked and applied.
TEST_F(RouteTableTest, TheLocationPageListsTheLocationsAndAppliesAPick) {
  warnings_.start();
  start();
  router()->toNamed(QStringLiteral("/locationList"));
  ASSERT_TRUE(waitFor([&] { return findItem(QStringLiteral("locationRow1_0")) != nullptr; }));
  settle();
  EXPECT_EQ(backend().records("/kestrom/api/dropOffPoint/getV2").size(), 1u);
  auto* all = findItem(QStringLiteral("sectionHeader1"));
  auto* first = findItem(QStringLiteral("locationRow1_0"));
  ASSERT_TRUE(all && first);
  ASSERT_TRUE(waitFor([&] { return first->isVisible(); }));

  tap(all);
  EXPECT_FALSE(first->isVisible()) << "a tap folds the section";
  tap(all);
  ASSERT_TRUE(first->isVisible());

  auto* apply = findItem(QStringLiteral("applyButton"));
  ASSERT_TRUE(apply);
  EXPECT_FALSE(apply->isVisible());
  const QString label = first->property("label").toString();
  tap(first);
  ASSERT_TRUE(apply->isVisible());
  tap(apply);
  ASSERT_TRUE(waitFor([&] { return router()->depth() == 1; }));
  const auto& chosen = global::GlobalState::instance().selectedLocation.value();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(QString::fromStdString(page::LocationRules::label(*chosen)), label);
  EXPECT_EQ(takeWarnings(), std::vector<std::string>{});
}

}  // namespace
}  // namespace appcore::testing
