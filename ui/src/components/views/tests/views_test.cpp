/*
 * Drives the picture grid, the account row, the country notice and the network picture provider
 * against a scripted back end and a real dialog overlay. The fixture registers its own overlay
 * with DialogUtils, so toasts and dialogs raised deep inside the code can be read back from it.
 * The picture tests count the requests the server recorded, which tells an answer from the cache,
 * a retry and a refused connection apart. Choosers and closers that capture a test's locals are
 * process-wide, so they are taken out again before those locals or the next test can be affected.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickImageResponse>
#include <QSignalSpy>
#include <memory>

#include "components/dialog/dialog_utils.hpp"
#include "components/utils/utils.hpp"
#include "components/views/network_image.hpp"
#include "components/views/nine_image_view.hpp"
#include "components/views/not_available_use_view.hpp"
#include "components/views/user_info_view.hpp"
#include "internationalization/translation_store.hpp"
#include "network/member_info_api.hpp"
#include "network_test_support.hpp"
#include "platform/system_utils.hpp"

namespace appcore::components {
namespace {

using appcore::testing::BackendPeer;
using appcore::testing::BackendTest;
using nlohmann::json;

class ViewsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The toasts and the sign-in prompt are compared as English text, so the language is fixed
    // here.
    i18n::TranslationStore::instance().install(i18n::Locale{"en", "", "US"});
    DialogUtils::setOverlay(&overlay_);
  }
  void TearDown() override {
    // The overlay is a member of the fixture and dies with it; DialogUtils must let go of the
    // pointer before that.
    DialogUtils::setOverlay(nullptr);
    // The grid test's chooser captures loop variables by reference, so it must not outlive the
    // test.
    platform::MacClient::setFileChooser(nullptr);
    BackendTest::TearDown();
  }
  DialogOverlay overlay_;
};

TEST_F(ViewsTest, GridPicksAllOrNoneUpToFour) {
  struct Row {
    const char* name;
    int picked;
    int chosen;
    int after;
    const char* toast;  // "" for none
  };
  // In the second row 4 - 3 leaves 1 place for 2 files, so the count stays 3 and the toast names
  // 1; in the last row 4 places can't take 5, so the list stays empty.
  const Row rows[] = {
      {"empty, cancelled", 0, 0, 0, ""},
      {"three plus two", 3, 2, 3, "You can select up to 1 pictures"},
      {"two plus two", 2, 2, 4, ""},
      {"none plus five", 0, 5, 0, "You can select up to 4 pictures"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PickedImages images;
    for (int i = 0; i < row.picked; ++i)
      images.append({QStringLiteral("/pictures/old%1.png").arg(i)});
    NineImageLogic grid;
    grid.setImages(&images);
    // Each row starts below the limit, so the add tile is counted on top of the pictures.
    EXPECT_EQ(grid.tileCount(), row.picked + 1);
    platform::MacClient::setFileChooser([&](const QString&, const QStringList& filters) {
      EXPECT_EQ(filters, platform::MacClient::imageFilters());
      QStringList files;
      for (int i = 0; i < row.chosen; ++i) files << QStringLiteral("/pictures/new%1.jpg").arg(i);
      return files;
    });
    // Blanks the toast left by the row before; without this, "two plus two" would still read the
    // text of "three plus two".
    overlay_.showToast({});
    grid.pick();
    EXPECT_EQ(images.count(), row.after);
    EXPECT_EQ(grid.showsAddTile(), row.after < 4);
    EXPECT_EQ(grid.tileCount(), row.after + (row.after < 4 ? 1 : 0));
    EXPECT_EQ(overlay_.toastText().toStdString(), row.toast);
  }
}

TEST_F(ViewsTest, GridRemovesByPositionInThePagesList) {
  PickedImages images;
  images.append({"/p/a.png", "/p/b.png", "/p/c.jpg", "/p/d.jpeg"});
  NineImageLogic grid;
  grid.setImages(&images);
  EXPECT_FALSE(grid.showsAddTile());
  EXPECT_EQ(grid.tileCount(), 4);
  grid.remove(1);
  EXPECT_EQ(images.paths(), (QStringList{"/p/a.png", "/p/c.jpg", "/p/d.jpeg"}));
  EXPECT_TRUE(grid.showsAddTile());
  // Still 4 after the removal: three pictures and the add tile that came back.
  EXPECT_EQ(grid.tileCount(), 4);
  grid.remove(7);  // outside: nothing
  EXPECT_EQ(images.count(), 3);
}

TEST_F(ViewsTest, AccountRowFollowsSignStateAndCopiesTheWholeText) {
  UserInfoModel row;
  int heard = 0;
  QObject::connect(&row, &UserInfoModel::changed, [&] { ++heard; });
  global::GlobalState::instance().signState = global::SignState::signOut();
  EXPECT_FALSE(row.signedIn());
  EXPECT_EQ(row.shownText(), "Please sign in");

  const std::string longMail = "a.very.long.name.that.does.not.fit@subdomain.example.test";
  signIn("tok-ada-1", longMail);
  global::GlobalState::instance().signState = global::SignState::signIn();
  // A lower bound, since changes of the sign state and of the user record raise the same signal.
  EXPECT_GE(heard, 2);
  EXPECT_TRUE(row.signedIn());
  EXPECT_EQ(row.shownText().toStdString(), longMail);
  row.copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), longMail);
  EXPECT_EQ(overlay_.toastText(), "copied");

  // A record without an e-mail: the row stays signed in but shows an empty text, and the copy
  // overwrites the long address on the clipboard with it.
  entities::UserInfoResponseData noMail;
  noMail.token = "tok-ada-1";
  config::UserUtils::userModule() = noMail;
  EXPECT_EQ(row.shownText(), "");
  row.copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

TEST_F(ViewsTest, BlacklistedCountrySignsOutAndShowsTheNoticeThatOnlyItsButtonEnds) {
  NotAvailableUseView::install();
  signIn("tok-ada-1");
  // The refusal's code is what the client turns into a sign-out and a request for the notice by
  // name; install() must already have run for that request to reach the overlay.
  backend().script(
      "/kestrom/api/member/getInfo",
      json::array(
          {{{"status", 403},
            {"body",
             {{"code", "ERR_COUNTRY_BLACKLIST"}, {"msg", "not here"}, {"success", false}}}}}));
  EXPECT_FALSE(appcore::testing::await(network::MemberInfoApi::instance().refreshMemberInfo()));
  EXPECT_EQ(signOuts_, 1);
  ASSERT_EQ(overlay_.entries().size(), 1u);
  const auto& notice = overlay_.entries()[0].request;
  EXPECT_EQ(notice.view.value("component").toString(), NotAvailableUseView::kComponent);
  overlay_.maskTapped();
  overlay_.backRequest();
  EXPECT_EQ(overlay_.entries().size(), 1u);  // neither the mask nor the back request closes it

  int closed = 0;
  // Takes the place of the real closer, so that the button's tap is counted and the test process
  // goes on.
  utils::setAppCloser([&] { ++closed; });
  NoticeActions().closeApp();
  EXPECT_EQ(closed, 1);
  // The closer holds a reference to the local counter, so it is removed before the counter goes
  // out of scope.
  utils::setAppCloser({});
}

// The picture server: the stand-in back end serving a text picture (PPM) with cache headers.
const char* const kPicture = "P3\n2 2\n255\n255 0 0 0 255 0\n0 0 255 255 255 255\n";

// Asks the provider as the engine would, with the percent-encoded URL as the id, and runs the
// event loop until the response finishes or 10 seconds pass. The spy is attached after the
// request, so a response that finished inside requestImageResponse itself would be missed and time
// out here.
std::unique_ptr<QQuickImageResponse> fetch(NetworkImageProvider& provider, const std::string& url,
                                           QSize size) {
  std::unique_ptr<QQuickImageResponse> response(provider.requestImageResponse(
      QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(url))), size));
  QSignalSpy done(response.get(), &QQuickImageResponse::finished);
  QElapsedTimer clock;
  clock.start();
  while (done.isEmpty() && clock.elapsed() < 10'000) done.wait(100);
  EXPECT_EQ(done.size(), 1);
  return response;
}

TEST_F(ViewsTest, NetworkPicturesComeFromTheCacheOnceFetched) {
  auto server = std::make_unique<BackendPeer>();
  const std::string path = "/pictures/jp.ppm";
  // A max-age of 86400 seconds, one day, keeps the stored picture fresh, so the second view needs
  // no question to the server.
  server->script(
      path,
      json::array({{{"status", 200},
                    {"body", kPicture},
                    {"content_type", "image/x-portable-pixmap"},
                    {"headers", json::array({json::array({"Cache-Control", "max-age=86400"})})},
                    {"times", 10}}}));
  const QString cache = QString::fromStdString(
      (appcore::testing::QtEnvironment::root() / "cache" / "zyvra-test-pictures").string());
  auto factory = std::make_shared<CachedNetworkAccessManagerFactory>(
      NetworkImageSettings{cache, QString::fromStdString(server->caFile().string())});
  EXPECT_TRUE(factory->trustError().isEmpty());
  NetworkImageProvider provider(factory);
  const std::string url = server->origin() + path;

  auto first = fetch(provider, url, {20, 20});
  EXPECT_TRUE(first->errorString().isEmpty()) << first->errorString().toStdString();
  std::unique_ptr<QQuickTextureFactory> texture(first->textureFactory());
  // The source is 2 by 2 pixels, so this size shows that the requested one was applied.
  EXPECT_EQ(texture->image().size(), QSize(20, 20));
  EXPECT_EQ(server->records(path).size(), 1u);

  server.reset();  // stopped: the second view has only the cache
  auto second = fetch(provider, url, {40, 40});
  EXPECT_TRUE(second->errorString().isEmpty()) << second->errorString().toStdString();
  std::unique_ptr<QQuickTextureFactory> again(second->textureFactory());
  EXPECT_EQ(again->image().size(), QSize(40, 40));
  // Scaled back to 2 by 2, the top left pixel must be the picture's first one, 255 0 0; this
  // catches a cached answer of the right size but the wrong content.
  EXPECT_EQ(again->image().scaled(2, 2).pixelColor(0, 0).red(), 255);
}

TEST_F(ViewsTest, AFailingPictureIsTriedFourTimesThenFails) {
  const std::string path = "/pictures/missing.png";
  // Ten answers are scripted, more than the four expected, so the count below comes from the
  // provider giving up and not from the script running out.
  backend().script(path, json::array({{{"status", 404}, {"body", "gone"}, {"times", 10}}}));
  auto factory = std::make_shared<CachedNetworkAccessManagerFactory>(
      NetworkImageSettings{{}, QString::fromStdString(backend().caFile().string())});
  NetworkImageProvider provider(factory);
  auto response = fetch(provider, backend().origin() + path, {20, 20});
  EXPECT_FALSE(response->errorString().isEmpty());
  EXPECT_EQ(backend().records(path).size(), 4u);  // one fetch and three more
}

TEST_F(ViewsTest, AnUntrustedPictureServerIsRefused) {
  const std::string path = "/pictures/jp.ppm";
  // The picture itself is served with status 200, which leaves the certificate as the reason for
  // the failure.
  backend().script(path, json::array({{{"status", 200}, {"body", kPicture}, {"times", 10}}}));
  // The system's CAs only: the stand-in's test CA is not among them.
  auto factory = std::make_shared<CachedNetworkAccessManagerFactory>(NetworkImageSettings{});
  NetworkImageProvider provider(factory);
  auto response = fetch(provider, backend().origin() + path, {20, 20});
  EXPECT_FALSE(response->errorString().isEmpty());
  // The TLS handshake fails before an HTTP request is sent, so the server has nothing on record.
  EXPECT_TRUE(backend().records(path).empty());
}

}  // namespace
}  // namespace appcore::components
