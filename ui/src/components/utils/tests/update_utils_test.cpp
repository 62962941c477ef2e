/*
 * These tests run the update check end to end: a scripted back end serves a generated feed over
 * HTTPS, the check fetches and parses it, and the assertions read the dialog, the log lines or the
 * returned result. The fixture installs a recording launcher and the feed settings before each
 * test, and both are process-wide. A test therefore scripts the feed first and checks second, and
 * the teardown stops the schedule so that the next test starts with none.
 */
#include "components/utils/update_utils.hpp"

#include <QTcpServer>

#include "backend_peer.hpp"
#include "components/utils/utils.hpp"
#include "kit_fixture.hpp"
#include "qt_test_env.hpp"

namespace appcore::utils {
namespace {

constexpr const char* kFeedPath = "/download/client/linux/appcast.xml";

// Items keep the order given, so a test can put the newest version anywhere. The texts go in
// unescaped and must be plain version strings.
std::string appcast(std::initializer_list<const char*> versions) {
  std::string xml =
      R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><title>Zyvra</title>)";
  for (const char* version : versions) {
    xml += std::string("<item><title>") + version + "</title><sparkle:shortVersionString>" +
           version + "</sparkle:shortVersionString><enclosure url=\"https://zyvra.example/Zyvra-" +
           version + ".tar.gz\" length=\"1\" type=\"application/octet-stream\"/></item>";
  }
  return xml + "</channel></rss>";
}

class RecordingLauncher : public UrlLauncher {
 public:
  bool open(const QUrl& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<QUrl> opened;
};

// The feed on the stand-in back end, over HTTPS with its test CA.
class UpdateTest : public components::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    launcher_ = std::make_shared<RecordingLauncher>();
    UrlLauncher::setCurrent(launcher_);
    // The check trusts this back end only because its CA file is handed over together with the
    // address.
    UpdateUtils::setFeed(QUrl(QString::fromStdString(backend_.origin() + kFeedPath)),
                         backend_.caFile().string());
  }
  void TearDown() override {
    // The schedule id outlives the fixture. Left set, it would make the next test's first check
    // believe that a timer already runs, and none would be started.
    UpdateUtils::stopSchedule();
    UrlLauncher::setCurrent(nullptr);
    KitTest::TearDown();
  }
  // One call answers several requests: the daily test makes four on a single script.
  void serve(const std::string& xml) {
    backend_.script(
        kFeedPath,
        nlohmann::json::array(
            {{{"status", 200}, {"body", xml}, {"content_type", "application/xml"}, {"times", 0}}}));
  }
  std::size_t requests() { return backend_.records(kFeedPath).size(); }
  // An exception from the task arrives as an error value. The fatal assertion leaves only this
  // helper, so the calling test goes on.
  void checkInForeground() {
    const auto result = appcore::testing::attempt(UpdateUtils::checkVersionWithUpdater(false));
    ASSERT_TRUE(result.has_value()) << result.error();
  }
  // With no dialog open this is an empty string, so a text expectation fails instead of back()
  // reading an empty list.
  QString dialogText() const {
    return overlay_.entries().empty()
               ? QString()
               : overlay_.entries().back().request.view["content"].toString();
  }
  appcore::testing::BackendPeer backend_;
  std::shared_ptr<RecordingLauncher> launcher_;
};

TEST_F(UpdateTest, NewerVersionOffersItsDownload) {
  // The newest version stands in the middle, so taking the first or the last item would fail.
  serve(appcast({"1.0.4", "9.1.0", "1.10.0"}));
  checkInForeground();
  EXPECT_TRUE(dialogText().startsWith("Version 9.1.0 is available.")) << dialogText().toStdString();
  overlay_.pressButton(overlay_.entries().back().id, 0);
  // These turns of the loop let work queued by the button press run before the launcher is read.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(launcher_->opened.size(), 1u);
  EXPECT_EQ(launcher_->opened[0].toString(), "https://zyvra.example/Zyvra-9.1.0.tar.gz");
}

TEST_F(UpdateTest, TheOutcomeSpeaksTheChosenLanguage) {
  struct Case {
    i18n::Locale locale;
    const char* newer;
    const char* title;
  };
  const Case cases[] = {
      {{"ar", "", "SA"}, "الإصدار 9.1.0 متاح.", "تحديث"},
      {{"ru", "", "RU"}, "Доступна версия 9.1.0.", "Обновить"},
      {{"zh", "", "CN"}, "新版本 9.1.0 已发布。", "更新"},
  };
  serve(appcast({"9.1.0"}));
  for (const auto& entry : cases) {
    i18n::TranslationStore::instance().updateLocale(entry.locale);
    checkInForeground();
    ASSERT_FALSE(overlay_.entries().empty());
    EXPECT_TRUE(dialogText().startsWith(QString::fromUtf8(entry.newer)))
        << dialogText().toStdString();
    EXPECT_EQ(overlay_.entries().back().request.view["title"].toString(),
              QString::fromUtf8(entry.title));
    // Once the dialog is gone, the next round's non-empty assertion shows that its own check
    // opened one.
    overlay_.backRequest();
  }
}

TEST_F(UpdateTest, SameVersionIsCurrentAndAnUnreachableOrUntrustedFeedFails) {
  // An equal version is not greater than ours, so the outcome is current.
  serve(appcast({Utils::getAppVersionName().c_str()}));
  checkInForeground();
  EXPECT_TRUE(dialogText().contains("latest version")) << dialogText().toStdString();

  // Without the test CA the stand-in's certificate is refused.
  const QUrl feed(QString::fromStdString(backend_.origin() + kFeedPath));
  const auto untrusted = appcore::testing::await(UpdateUtils::check(feed, "1.0.0"));
  EXPECT_EQ(untrusted.outcome, UpdateCheck::Outcome::failed);

  QTcpServer closed;
  // Port 0 asks the system for a free port. Closing it again leaves an address where nothing
  // listens, so the check fails at the connection and need not wait for the timeout.
  closed.listen(QHostAddress::LocalHost, 0);
  const QUrl gone(QStringLiteral("https://127.0.0.1:%1/appcast.xml").arg(closed.serverPort()));
  closed.close();
  UpdateUtils::setFeed(gone, backend_.caFile().string());
  checkInForeground();
  EXPECT_TRUE(dialogText().startsWith("The check for updates failed"))
      << dialogText().toStdString();

  // The unclosed elements make the reader report an error at the end of the text, and the item
  // names no version either. Each defect alone would end in the failed outcome.
  serve("<rss><channel><item><title>no version</title></item>");
  const auto broken =
      appcore::testing::await(UpdateUtils::check(feed, "1.0.0", backend_.caFile().string()));
  EXPECT_EQ(broken.outcome, UpdateCheck::Outcome::failed);
}

TEST_F(UpdateTest, BackgroundChecksLogAndRepeatDaily) {
  serve(appcast({"1.0.0"}));
  ASSERT_TRUE(appcore::testing::attempt(UpdateUtils::checkVersionWithUpdater(true)).has_value());
  EXPECT_TRUE(overlay_.entries().empty());
  EXPECT_EQ(logLines(), std::vector<std::string>{"---checkVersion current 1.0.0"});
  EXPECT_EQ(clock_->pending(), 1u);

  // A foreground check does not add a second schedule.
  checkInForeground();
  // The schedule id is already set, so the second check leaves the timer alone.
  EXPECT_EQ(clock_->pending(), 1u);

  // The clock is simulated but the fetch is a real network exchange, so after each advance the
  // event loop must run until the log line arrives. The wait ends after five real seconds without
  // asserting; the comparisons at the end catch a missing line.
  const auto waitForLines = [this](std::size_t count) {
    QElapsedTimer waited;
    waited.start();
    while (logLines().size() < count && waited.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  };
  clock_->advance(std::chrono::hours(23));
  // The two requests are the background and the foreground check above; after 23 hours the timer
  // has not fired.
  EXPECT_EQ(requests(), 2u);
  clock_->advance(std::chrono::hours(1));
  waitForLines(2);
  clock_->advance(std::chrono::hours(24));
  waitForLines(3);
  // Two timer runs join the two direct checks, which makes four requests. Only three lines are
  // logged, because the foreground check shows a dialog instead.
  EXPECT_EQ(requests(), 4u);
  EXPECT_EQ(logLines(), std::vector<std::string>(3, "---checkVersion current 1.0.0"));
}

}  // namespace
}  // namespace appcore::utils
