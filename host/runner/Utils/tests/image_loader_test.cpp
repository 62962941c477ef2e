/*
 * Exercises the icon loader from the stored preference to a decoded image, over real HTTPS against
 * a local python server. A fixture test prepares a folder with certificates and files, starts the
 * server on it, stores a preference holding the address and calls loadIcon, which drives the event
 * loop until the coroutine ends. The preference store and Qt's default TLS configuration are
 * shared state, so each load depends on what was set last. The server's request log shows what
 * went over the network, and the cache test adds a second process that loads with the server gone.
 */
#include "Utils/image_loader.hpp"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <AppleExtension/user_defaults.hpp>
#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "dravik-tracing/tests/child_process.hpp"
#include "tests/peer_process.hpp"
#include "tls_test_ca.hpp"

namespace zyvra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using apple_extension::UserDefaults;

// Does two jobs: its value carries the CA certificate's path to the child process, and its
// presence tells the child test that it should run.
constexpr const char* kCacheChild = "ZYVRA_IMAGE_CACHE_CHILD";

void setPreference(const std::string& text) {
  // A failed ASSERT returns from this helper only; the calling test is marked failed but goes on.
  ASSERT_TRUE(UserDefaults::standard().set(ImageLoader::kSelectedLocationKey, text));
}

// Qt's requests trust the test CA besides the system's roots.
void trustTestCa(const fs::path& caCert) {
  // Works on a copy of the current default, so the roots already in it stay. Only requests that
  // take the default configuration after the last line see the CA.
  auto configuration = QSslConfiguration::defaultConfiguration();
  configuration.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caCert)));
  QSslConfiguration::setDefaultConfiguration(configuration);
}

// A finished load may have neither icon nor error, which looks just like one still running; done
// tells the two apart.
struct Outcome {
  std::optional<QImage> icon;
  std::exception_ptr error;
  bool done = false;
};

// Turns the end of a task, by value or by exception, into plain data that a polling loop can read.
// The exception is kept here and rethrown by loadIcon, so it does not have to travel through Qt's
// event loop.
QCoro::Task<> capture(QCoro::Task<std::optional<QImage>> task, Outcome* outcome) {
  try {
    outcome->icon = co_await task;
  } catch (...) {
    outcome->error = std::current_exception();
  }
  // Set last and on both paths, so whoever sees done also sees the final icon or error.
  outcome->done = true;
}

// Runs the event loop until the icon arrives, with a bound. (QCoro::waitFor misses a task that
// finished before its loop started, and then waits for ever.)
std::optional<QImage> loadIcon() {
  Outcome outcome;
  // A QCoro task starts running at the call, so a load that needs no waiting may be done here
  // already; the loop below is then skipped.
  auto running = capture(ImageLoader::selectLocationIcon(), &outcome);
  // The 10 s on top of the loader's own limit let a fetch timeout arrive as the loader's error
  // before this bound is reached.
  const auto deadline = std::chrono::steady_clock::now() + ImageLoader::kFetchTimeout + 10s;
  while (!outcome.done && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is pending, so without this pause the loop would
    // spin at full load.
    std::this_thread::sleep_for(1ms);
  }
  if (!outcome.done) throw std::runtime_error("the icon did not arrive in time");
  if (outcome.error) std::rethrow_exception(outcome.error);
  return outcome.icon;
}

// The python HTTPS server of tests/peers, serving one folder on 127.0.0.1.
class HttpsServer {
 public:
  // The server picks up its folder from the arguments and reports its port through a file, which
  // the constructor waits for. Tests must check port() before they use url().
  HttpsServer(const fs::path& folder, const testing::TestCertificates& certificates)
      : log_(folder / "requests") {
    const auto portFile = folder / "port";
    process_ = std::make_unique<tarvonic::testing::tx::PeerProcess>(
        std::vector<std::string>{
            "/usr/bin/python3", ZYVRA_HTTPS_SERVER, "--dir", (folder / "www").string(), "--cert",
            certificates.serverCert.string(), "--key", certificates.serverKey.string(),
            "--port-file", portFile.string(), "--log", log_.string()},
        (folder / "server.out").string());
    // Without a port file within 10 s port_ stays 0, which is what the tests'
    // ASSERT_GT(server.port(), 0) catches.
    if (auto text = tarvonic::testing::tx::wait_for_file(portFile, 10s)) port_ = std::stoi(*text);
  }

  int port() const { return port_; }
  void stop() { process_->stop(); }
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  // Reads the log file anew on each call, one entry per line, so it also works after stop().
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(tarvonic::testing::read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path log_;
  std::unique_ptr<tarvonic::testing::tx::PeerProcess> process_;
  int port_ = 0;
};

class ImageLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::getenv("ZYVRA_TEST_HOME");
    // A folder per test name keeps the port file, log and certificates of one test away from the
    // next, as all tests share one home.
    folder = home / ("server-" +
                     std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(folder / "www");
    certificates = std::make_unique<testing::TestCertificates>(folder);
    ASSERT_TRUE(certificates->ok()) << certificates->error;
    trustTestCa(certificates->caCert);
    // The sides differ, so a size check of 8 by 6 would also notice swapped dimensions.
    QImage icon(8, 6, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    ASSERT_TRUE(icon.save(QString::fromStdString((folder / "www" / "icon.png").string()), "PNG"));
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // test starts its server.
    std::ofstream(folder / "www" / "note.txt") << "not an image";
  }

  fs::path home;
  fs::path folder;
  std::unique_ptr<testing::TestCertificates> certificates;
};

// Valid JSON of the wrong shape, such as an array or a number as iconUrl, gives no address. A
// string is handed back unchanged, even "" or " not a url ", so judging the address is left to the
// load itself.
TEST(ImageLoaderUrlTest, ReadsTheIconAddressOfTheChosenLocation) {
  const struct {
    std::optional<std::string> preference;
    std::optional<std::string> url;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"[{\"iconUrl\":\"https://a.test/x.png\"}]", std::nullopt},
      {"{}", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{\"countryCode\":null,\"iconUrl\":null}", std::nullopt},
      {"{\"iconUrl\":5}", std::nullopt},
      {"{\"iconUrl\":\"\"}", ""},
      {"{\"countryCode\":\"DE\",\"iconUrl\":\"https://a.test/de.png\"}", "https://a.test/de.png"},
      {"{\"iconUrl\":\" not a url \"}", " not a url "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preference.value_or("(missing)"));
    if (c.preference) {
      setPreference(*c.preference);
    } else {
      // The row before may have left a value, so the missing case has to remove it.
      UserDefaults::standard().remove(ImageLoader::kSelectedLocationKey);
    }
    EXPECT_EQ(ImageLoader::selectLocationIconUrl(), c.url);
  }
  // A stored value that is no text counts as missing.
  UserDefaults::standard().set(ImageLoader::kSelectedLocationKey, 12);
  EXPECT_EQ(ImageLoader::selectLocationIconUrl(), std::nullopt);
  // Broken JSON throws, unlike the empty text in the table, which counts as no address.
  setPreference("{\"iconUrl\":");
  EXPECT_THROW(ImageLoader::selectLocationIconUrl(), nlohmann::json::parse_error);
}

TEST_F(ImageLoaderTest, SmartModeAndBadPreferencesMakeNoRequest) {
  HttpsServer server(folder, *certificates);
  ASSERT_GT(server.port(), 0) << "the HTTPS server did not start";
  // Both texts mean that no location is chosen: the load ends without an icon and without an
  // error.
  for (const std::string smart : {"null", "{\"countryCode\":null,\"iconUrl\":null}"}) {
    setPreference(smart);
    EXPECT_EQ(loadIcon(), std::nullopt) << smart;
  }
  setPreference("{\"iconUrl\":\"\"}");
  try {
    loadIcon();
    // Reached only when loadIcon returns; an exception of another type passes the catch below and
    // fails the test too.
    ADD_FAILURE() << "an empty address loaded";
  } catch (const ImageLoader::Error& error) {
    EXPECT_EQ(error, ImageLoader::Error::urlRepresentableError());
  }
  setPreference("{\"iconUrl\":\"http://[not a host\"}");
  EXPECT_THROW(loadIcon(), ImageLoader::Error);
  setPreference("not json");
  EXPECT_THROW(loadIcon(), nlohmann::json::parse_error);
  EXPECT_EQ(server.requests(), std::vector<std::string>{});
}

TEST_F(ImageLoaderTest, PipelineFailuresReachTheCaller) {
  HttpsServer server(folder, *certificates);
  ASSERT_GT(server.port(), 0) << "the HTTPS server did not start";
  setPreference(nlohmann::json{{"iconUrl", server.url("/missing.png")}}.dump());
  try {
    loadIcon();
    ADD_FAILURE() << "a missing icon loaded";
  } catch (const ImageLoader::PipelineError& error) {
    // The HTTP 404 shows up as Qt's ContentNotFoundError in the error's code.
    EXPECT_EQ(error.code(), QNetworkReply::ContentNotFoundError) << error.what();
  }
  setPreference(nlohmann::json{{"iconUrl", server.url("/note.txt")}}.dump());
  try {
    loadIcon();
    ADD_FAILURE() << "a text loaded as an image";
  } catch (const ImageLoader::PipelineError& error) {
    // The download itself succeeded and only the decoding failed, so the network code is NoError
    // although an error is thrown.
    EXPECT_EQ(error.code(), QNetworkReply::NoError) << error.what();
  }
}

// A fetched icon is read from the disk cache by the next process, with the server gone.
TEST_F(ImageLoaderTest, ANewProcessReadsTheIconFromTheCache) {
  HttpsServer server(folder, *certificates);
  ASSERT_GT(server.port(), 0) << "the HTTPS server did not start";
  setPreference(nlohmann::json{{"countryCode", "DE"}, {"iconUrl", server.url("/icon.png")}}.dump());
  auto icon = loadIcon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->size(), QSize(8, 6));
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /icon.png"});
  EXPECT_TRUE(fs::exists(ImageLoader::cacheFolder()));
  // Stopped before the child starts, so the child can get the icon from the cache alone.
  server.stop();

  ::setenv(kCacheChild, certificates->caCert.c_str(), 1);
  // Starts this same test binary again, limited to the one child test. It inherits
  // ZYVRA_TEST_HOME, so its main uses the same home and does not delete it at the end.
  auto run =
      tarvonic::common::run_process({fs::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=ImageLoaderCacheChild.ReadsTheCachedIcon"},
                                    60s);
  ::unsetenv(kCacheChild);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(run->success()) << run->output;
  // The exit status is not enough: a run whose only test was skipped, or whose filter matched
  // nothing, also succeeds. Those print 0 passed tests.
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /icon.png"});
}

// Runs in the process ANewProcessReadsTheIconFromTheCache starts, in its home folder.
TEST(ImageLoaderCacheChild, ReadsTheCachedIcon) {
  const char* ca = std::getenv(kCacheChild);
  // An ordinary run of the whole binary also reaches this test, where no parent has prepared a
  // cache.
  if (!ca) GTEST_SKIP() << "runs in the process its parent test starts";
  // The default TLS configuration lives in process memory, so the parent's call does not carry
  // over. No preference is set here: the load relies on the one the parent stored.
  trustTestCa(ca);
  auto icon = loadIcon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->size(), QSize(8, 6));
}

}  // namespace
}  // namespace zyvra
