// The pages drawn offscreen over controllers filled by hand; pictures under build/screens.

#include <QtQml/qqmlextensionplugin.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest/QTest>

#include "internationalization/translation_store.hpp"
#include "page/about/about_logic.hpp"
#include "page/logviewer/log_logic.hpp"
#include "page/support/report_details_logic.hpp"
#include "page/support/report_logic.hpp"
#include "router/app_pages.hpp"
#include "screen_kit.hpp"
#include "support_fixture.hpp"

Q_IMPORT_QML_PLUGIN(AppCore_ComponentsPlugin)

namespace appcore::page::testing {
namespace {

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

class SupportPagesTest : public SupportFixture {
 protected:
  void SetUp() override {
    SupportFixture::SetUp();
    static const bool once = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      return true;
    }();
    (void)once;
    i18n::TranslationStore::instance().install(i18n::Locale{"en", "", "US"});
    // The pages read the real translations.
    AccountServices::shared().tr = saved_.tr;
    warnings_.start();
  }
  void TearDown() override {
    view_.reset();
    warnings_.stop();
    warnings_.expectNone();
    i18n::TranslationStore::instance().updateLocale(i18n::Locale::parse("en_US"));
    SupportFixture::TearDown();
  }

  QQuickItem* show(const char* file, QObject* logic) {
    view_ = std::make_unique<QQuickView>();
    components::installScreenKit(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(400, 800);
    view_->setInitialProperties({{"logic", QVariant::fromValue(logic)}});
    view_->setSource(router::AppPages::pageUrl(file));
    if (view_->status() != QQuickView::Ready) {
      for (const auto& error : view_->errors()) ADD_FAILURE() << error.toString().toStdString();
      return nullptr;
    }
    view_->show();
    settle();
    return view_->rootObject();
  }
  void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  void shoot(const std::string& name) {
    settle();
    std::filesystem::create_directories(APPCORE_SCREENS_DIR);
    const QImage image = view_->grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(
        image.save(QString::fromStdString(std::string(APPCORE_SCREENS_DIR "/") + name + ".png")));
  }
  void locale(const char* text) {
    i18n::TranslationStore::instance().updateLocale(i18n::Locale::parse(text));
    QGuiApplication::setLayoutDirection(std::string(text).starts_with("ar") ? Qt::RightToLeft
                                                                            : Qt::LeftToRight);
    settle();
  }

  std::unique_ptr<QQuickView> view_;
  appcore::testing::QtWarnings warnings_;
};

Json listed(std::int64_t id, const char* text, const char* status, const char* read) {
  return {{"orderId", id},
          {"feedbackContent", text},
          {"orderStatus", status},
          {"userReadStatus", read},
          {"createTimestamp", 1'700'000'000'000}};
}

TEST_F(SupportPagesTest, TicketListInEnglishAndArabic) {
  for (const char* language : {"en_US", "zh_CN", "ar_SA"}) {
    locale(language);
    script("queryList", ok(Json::array({listed(1, "The tunnel drops every few minutes", "1", "0"),
                                        listed(2, "Slow", "3", "1")})));
    ReportRecordListLogic logic;
    run(logic.queryWorkList());
    ASSERT_TRUE(show("Support/ReportRecordListPage.qml", &logic));
    auto* list = view_->rootObject()->findChild<QQuickItem*>("ticketList");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->property("count").toInt(), 4);
    shoot(std::string("support_list_") + language);
    view_.reset();
  }
}

TEST_F(SupportPagesTest, ConversationWithHeaderAndBothSides) {
  for (const char* language : {"en_US", "zh_CN", "ar_SA"}) {
    locale(language);
    const std::int64_t t = 1'700'000'000'000;
    script("queryDesc", ok(Json::array({{{"replyContent", "Please try another line."},
                                         {"type", "0"},
                                         {"createTimestamp", t + 20'000}},
                                        {{"replyContent", "That works, thanks"},
                                         {"type", "1"},
                                         {"createTimestamp", t + 1'000'000}}})));
    // A screenshot of the user's, from a local file.
    QImage shot(320, 180, QImage::Format_RGB32);
    shot.fill(QColor("#78C1F3"));
    const QString shotPath = QString::fromStdString((folder_ / "shot.png").string());
    ASSERT_TRUE(shot.save(shotPath));
    ReportDetailsLogic logic;
    logic.setArguments(
        QVariantMap{{"workTicket",
                     QVariantMap{{"orderId", qint64(7)},
                                 {"feedbackContent", "It cannot connect since this morning"},
                                 {"orderStatus", "1"},
                                 {"images", QStringList{QUrl::fromLocalFile(shotPath).toString()}},
                                 {"createTimestamp", qint64(t)}}}});
    logic.onInit();
    run(logic.queryWorkDetails());
    clock_->advance(std::chrono::milliseconds(5000));
    ASSERT_TRUE(show("Support/ReportDetailsPage.qml", &logic));
    auto* send = view_->rootObject()->findChild<QQuickItem*>("sendArea");
    ASSERT_TRUE(send);
    EXPECT_TRUE(send->isVisible());
    shoot(std::string("support_conversation_") + language);
    view_.reset();
    logic.onClose();
  }
}

TEST_F(SupportPagesTest, AboutPageAndItsVersionLine) {
  for (const char* language : {"en_US", "zh_CN", "ar_SA"}) {
    locale(language);
    AboutLogic logic;
    logic.onReady();
    ASSERT_TRUE(show("About/AboutPage.qml", &logic));
    auto* line = view_->rootObject()->findChild<QQuickItem*>("versionLine");
    ASSERT_TRUE(line);
    EXPECT_NE(line->property("text").toString().indexOf("1.2.3"), -1)
        << line->property("text").toString().toStdString();
    shoot(std::string("support_about_") + language);
    view_.reset();
  }
}

TEST_F(SupportPagesTest, LogAndFormsLoad) {
  logLines = {"a", "##Begin##QUJD##End##"};
  LogLogic log;
  log.readLogs();
  ASSERT_TRUE(show("LogViewer/LogPage.qml", &log));
  view_.reset();
  ReportProblemLogic problem;
  ASSERT_TRUE(show("Support/ReportProblemPage.qml", &problem));
  view_.reset();
  FeedbackLogic feedback;
  ASSERT_TRUE(show("Support/FeedbackPage.qml", &feedback));
  view_.reset();
  ReplyProblemLogic reply;
  ASSERT_TRUE(show("Support/ReplyProblemPage.qml", &reply));
}

}  // namespace
}  // namespace appcore::page::testing
