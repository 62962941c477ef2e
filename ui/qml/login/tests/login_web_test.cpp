/*
 * Signs in through the embedded web page against a local peer that serves the page over HTTPS. The
 * route makes the controller, the page loads from the peer, and its callback leads to the scripted
 * token and user answers that sign the user in. Order matters: the web engine is initialised
 * before the application, and the keys and Chromium flags are set before the page is created.
 */
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrlQuery>
#include <cstdlib>

#include "account_fixture.hpp"
#include "backend_peer.hpp"
#include "page/prepare/my_app_prepare.hpp"
#include "router/app_pages.hpp"
#include "router/router.hpp"
#include "tools/encrypt_utils.hpp"
#include "zyvra/builtin_aes.hpp"

namespace appcore::page::testing {
namespace {

// Before the application: the view's engine starts with it, and as root only without sandbox.
const bool kWebEngine = [] {
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  QtWebEngineQuick::initialize();
  return true;
}();
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

// The base64 SHA-256 of the certificate's public key, which Chromium may accept on its own.
std::string spkiHash(const std::filesystem::path& pem) {
  const auto certificates = QSslCertificate::fromPath(QString::fromStdString(pem.string()));
  // With no certificate in the file the hash is empty, so the flag would name no key and the page
  // would fail its certificate check.
  if (certificates.isEmpty()) return {};
  // Chromium compares a hash of the key's DER form, not of the whole certificate.
  const QByteArray der = certificates.front().publicKey().toDer();
  return QCryptographicHash::hash(der, QCryptographicHash::Sha256).toBase64().toStdString();
}

class LoginWebTest : public AccountFixture {};

TEST_F(LoginWebTest, EmbeddedPageSignsInThroughTheStandIn) {
  (void)kWebEngine;
  ::setenv("ZYVRA_BUILTIN_AES_KEY", ZYVRA_BUILTIN_AES_KEY, 1);
  ::setenv("ZYVRA_BUILTIN_AES_IV", ZYVRA_BUILTIN_AES_IV, 1);
  appcore::testing::BackendPeer peer;
  // Trusts exactly the stand-in's key; nothing else loses its certificate check.
  const std::string flags =
      "--ignore-certificate-errors-spki-list=" + spkiHash(peer.folder() / "server.pem");
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  const std::string origin = peer.origin();
  AccountServices::shared().signInPageUrl = [origin] { return origin + "/signin"; };
  // Both answers are in place before the page opens, since the callback can arrive as soon as
  // events are processed.
  script("getLogicToken", ok({{"token", "D"}}));
  script("getUserInfo", ok({{"uuid", "u-1"}, {"email", "ada@example.test"}}));

  // A static initialiser registers the types once per process, even if the test is repeated.
  static const bool types = [] {
    prepare::registerRuntimeTypes();
    return true;
  }();
  (void)types;
  router::Router router(router::AppPages::routes());
  // The current router is a pointer to this local, so it is cleared again at the end of the test.
  router::Router::setCurrent(&router);
  QQmlEngine engine;
  // The id names this route entry; the page's properties and the pageReady call below both need
  // it, so the navigation comes first.
  const int id = router.toNamed("/login");
  QQmlComponent component(&engine, router::AppPages::pageUrl("Login/LoginPage.qml"));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  std::unique_ptr<QQuickItem> page(qobject_cast<QQuickItem*>(
      component.createWithInitialProperties(prepare::pageProperties(router, id))));
  ASSERT_TRUE(page);
  QQuickWindow window;
  window.resize(400, 600);
  page->setParentItem(window.contentItem());
  page->setSize(QSizeF(400, 600));
  window.show();
  router.pageReady(id);

  QElapsedTimer clock;
  clock.start();
  // The web view makes progress through the event loop, so the wait has to process events. It ends
  // at sign-in or after 30 s.
  while (!state.isSignIn() && clock.elapsed() < 30'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  if (!state.isSignIn()) {
    std::string seen;
    for (const auto& line : logs) seen += line + "\n";
    FAIL() << "no callback within 30 s; page asked " << peer.records("/signin").size()
           << " times; log:\n"
           << seen;
  }
  // Checked first because the next lines index the first call.
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls[0].starts_with("getLogicToken base-")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with(" google")) << calls[0];
  EXPECT_EQ(std::count(toasts.begin(), toasts.end(), "signSuccess"), 1);

  // The page was asked with the four members, "en_US" without a locale.
  const auto requests = peer.records("/signin");
  ASSERT_FALSE(requests.empty());
  const std::string code = requests[0]["query"]["code"].get<std::string>();
  // The code is decrypted with the key and IV set at the start. ordered_json keeps the members as
  // written; a plain json object would sort "language" ahead of "scheme" and break the next check.
  const auto members = nlohmann::ordered_json::parse(tools::EncryptUtils::aesDecrypt(code));
  EXPECT_EQ(members.begin().key(), "scheme");
  EXPECT_EQ(members["language"], "en_US");
  // The page is destroyed while its router, engine and window still exist.
  page.reset();
  router::Router::setCurrent(nullptr);
}

}  // namespace
}  // namespace appcore::page::testing
