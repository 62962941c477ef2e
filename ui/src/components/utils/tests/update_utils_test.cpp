#include "components/utils/update_utils.hpp"

#include <QTcpServer>
#include <QTcpSocket>

#include "components/utils/utils.hpp"
#include "kit_fixture.hpp"
#include "qt_test_env.hpp"

namespace appcore::utils {
namespace {

// A loopback HTTP server that answers every request with one appcast.
class FeedServer {
 public:
  FeedServer() {
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          request_ += socket->readAll();
          if (!request_.contains("\r\n\r\n")) return;
          request_.clear();
          ++requests;
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    server_.listen(QHostAddress::LocalHost, 0);
  }
  QUrl url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(server_.serverPort()));
  }

  QByteArray body;
  int requests = 0;

 private:
  QTcpServer server_;
  QByteArray request_;
};

QByteArray appcast(std::initializer_list<const char*> versions) {
  QByteArray xml =
      R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><title>Zyvra</title>)";
  for (const char* version : versions) {
    xml += QByteArray("<item><title>") + version + "</title><sparkle:shortVersionString>" +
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

class UpdateTest : public components::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    launcher_ = std::make_shared<RecordingLauncher>();
    UrlLauncher::setCurrent(launcher_);
    UpdateUtils::setFeedUrl(feed_.url());
  }
  void TearDown() override {
    UpdateUtils::stopSchedule();
    UrlLauncher::setCurrent(nullptr);
    KitTest::TearDown();
  }
  void checkInForeground() {
    const auto result = appcore::testing::attempt(UpdateUtils::checkVersionWithUpdater(false));
    ASSERT_TRUE(result.has_value()) << result.error();
  }
  QString dialogText() const {
    return overlay_.entries().empty()
               ? QString()
               : overlay_.entries().back().request.view["content"].toString();
  }
  FeedServer feed_;
  std::shared_ptr<RecordingLauncher> launcher_;
};

TEST_F(UpdateTest, NewerVersionOffersItsDownload) {
  feed_.body = appcast({"1.0.4", "9.1.0", "1.10.0"});
  checkInForeground();
  EXPECT_TRUE(dialogText().startsWith("Version 9.1.0 is available.")) << dialogText().toStdString();
  overlay_.pressButton(overlay_.entries().back().id, 0);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  ASSERT_EQ(launcher_->opened.size(), 1u);
  EXPECT_EQ(launcher_->opened[0].toString(), "https://zyvra.example/Zyvra-9.1.0.tar.gz");
}

TEST_F(UpdateTest, SameVersionIsCurrentAndAnUnreachableFeedFails) {
  const QString ours = QString::fromStdString(Utils::getAppVersionName());
  feed_.body = appcast({ours.toUtf8().constData()});
  checkInForeground();
  EXPECT_TRUE(dialogText().contains("latest version")) << dialogText().toStdString();

  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  const QUrl gone(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(closed.serverPort()));
  closed.close();
  UpdateUtils::setFeedUrl(gone);
  checkInForeground();
  EXPECT_TRUE(dialogText().startsWith("The check for updates failed"))
      << dialogText().toStdString();

  feed_.body = "<rss><channel><item><title>no version</title></item>";
  const auto broken =
      appcore::testing::await(UpdateUtils::check(feed_.url(), QStringLiteral("1.0.0")));
  EXPECT_EQ(broken.outcome, UpdateCheck::Outcome::failed);
}

TEST_F(UpdateTest, BackgroundChecksLogAndRepeatDaily) {
  feed_.body = appcast({"1.0.0"});
  ASSERT_TRUE(appcore::testing::attempt(UpdateUtils::checkVersionWithUpdater(true)).has_value());
  EXPECT_TRUE(overlay_.entries().empty());
  EXPECT_EQ(logLines(), std::vector<std::string>{"---checkVersion current 1.0.0"});
  EXPECT_EQ(clock_->pending(), 1u);

  // A foreground check does not add a second schedule.
  checkInForeground();
  EXPECT_EQ(clock_->pending(), 1u);

  const auto waitForLines = [this](std::size_t count) {
    QElapsedTimer waited;
    waited.start();
    while (logLines().size() < count && waited.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  };
  clock_->advance(std::chrono::hours(23));
  EXPECT_EQ(feed_.requests, 2);
  clock_->advance(std::chrono::hours(1));
  waitForLines(2);
  clock_->advance(std::chrono::hours(24));
  waitForLines(3);
  EXPECT_EQ(feed_.requests, 4);
  EXPECT_EQ(logLines(), std::vector<std::string>(3, "---checkVersion current 1.0.0"));
}

}  // namespace
}  // namespace appcore::utils
