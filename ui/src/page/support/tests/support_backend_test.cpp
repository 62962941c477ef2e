// The support screens' calls against the stand-in back end, through the UI library's own
// endpoint calls and logs zip; only the dialogs and toasts are recorded.

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <ctime>

#include "network_test_support.hpp"
#include "page/support/report_logic.hpp"
#include "page/support/support_services.hpp"
#include "platform/channel_utils.hpp"

namespace appcore::page {
namespace {

using appcore::testing::BackendTest;
using nlohmann::json;

const std::string kCreate = "/kestrom/api/v2/workTicket/create";

// Keeps the parts in the order they were sent and repeats a name for each part that carries it, so
// a ticket with four pictures gives "vImages" four times.
std::vector<std::string> partNames(const json& record) {
  std::vector<std::string> names;
  for (const auto& part : record["parts"]) names.push_back(part["name"]);
  return names;
}

// Decodes the first part of that name and ignores later ones, so "vImages" gives the first picture
// only. The "<absent>" result keeps a missing part apart from one that was sent empty.
std::string partText(const json& record, const std::string& name) {
  for (const auto& part : record["parts"]) {
    if (part["name"] == name) {
      const auto bytes = QByteArray::fromBase64(QByteArray::fromStdString(part["data_b64"]));
      return bytes.toStdString();
    }
  }
  return "<absent>";
}

// HTTP header names are case-insensitive, so the spelling the client or the back end used does not
// matter. The first match wins.
std::string headerOf(const json& record, const std::string& name) {
  for (const auto& header : record["headers"]) {
    if (QString::fromStdString(header[0]).compare(QString::fromStdString(name),
                                                  Qt::CaseInsensitive) == 0)
      return header[1];
  }
  return "<absent>";
}

// Searches the subfolders too, so an archive left anywhere below the folder is found. The tests
// expect an empty result once a submission has ended.
std::vector<std::filesystem::path> zipsIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.path().extension() == ".zip") found.push_back(entry.path());
  return found;
}

// Runs the support logic with the standard services against the scripted back end. SetUp replaces
// only what would need a screen or a host process, and the tests read the recorders after the
// logic has finished.
class SupportBackendTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Both service sets are shared by the whole process, so they are copied before the first
    // change and put back in TearDown.
    savedAccount_ = AccountServices::shared();
    savedSupport_ = SupportServices::shared();
    auto& a = AccountServices::shared();
    a.toast = [this](const QString& text) { toasts.push_back(text.toStdString()); };
    a.showLoading = [] {};
    a.dismissLoading = []() -> QCoro::Task<void> { co_return; };
    a.showInfoDialog = [this](const QString& text, std::optional<QString>, std::function<void()>) {
      dialogs.push_back(text.toStdString());
    };
    // Returning the key itself lets the tests compare toasts and dialogs with keys, whatever the
    // language.
    a.tr = [](const char* key) { return QString::fromLatin1(key); };
    a.back = [this](QVariant) { ++backs; };
    auto& s = SupportServices::shared();
    // The standard set has to be assigned before the overrides below, since the assignment
    // replaces every member.
    s = SupportServices::standard();
    s.dismissTagged = [](std::string) -> QCoro::Task<void> { co_return; };
    // The failure report is recorded here and not sent; an answer without a message is recorded as
    // an empty string.
    s.reportTicketFailure = [this](NetResponse answer) {
      reports.push_back(answer.msg.value_or(""));
    };
    signIn("tok-ada-1");
    // Something for the zip to hold: an archive without members is never written.
    std::ofstream(config::PathConstant::configFilePath()) << "[tun]\n";
    // The host's side of the channel: the logs zip asks it to refresh its reports first.
    namespace mc = zyvra::method_channel;
    // The pair is two connected ends: the first goes to ChannelUtils as the UI's side, the second
    // plays the host. Both are given the GUI loop.
    auto ends = mc::MethodChannel::makePair(platform::ChannelUtils::kChannelName,
                                            platform::ChannelUtils::guiLoop(),
                                            platform::ChannelUtils::guiLoop());
    // Kept in a member so that the host's end outlives SetUp.
    host_ = ends.second;
    // Only the request to refresh the reports succeeds; other methods are answered as not
    // implemented.
    host_->setMethodCallHandler([](const mc::MethodCall& call, mc::MethodResult result) {
      if (call.method != "prepareDiagnosticReports") return result.notImplemented();
      result.success();
    });
    platform::ChannelUtils::setChannel(ends.first);
  }
  // Undoes SetUp in reverse. The recorders hold this fixture's address, so the saved services must
  // be back before the fixture is destroyed.
  void TearDown() override {
    platform::ChannelUtils::setChannel(nullptr);
    AccountServices::shared() = savedAccount_;
    SupportServices::shared() = savedSupport_;
    BackendTest::TearDown();
  }
  // Writes pic1.png to picN.png and returns plain paths, not URLs. Each file holds its own number,
  // so an uploaded part shows which picture it came from.
  QStringList pictures(int n) {
    QStringList out;
    for (int i = 1; i <= n; ++i) {
      const auto path =
          appcore::testing::QtEnvironment::root() / ("pic" + std::to_string(i) + ".png");
      std::ofstream(path) << "picture " << i;
      out.append(QString::fromStdString(path.string()));
    }
    return out;
  }

  std::shared_ptr<zyvra::method_channel::MethodChannel> host_;
  AccountServices savedAccount_;
  SupportServices savedSupport_;
  std::vector<std::string> toasts, dialogs, reports;
  int backs = 0;
};

TEST_F(SupportBackendTest, NewTicketTextPartsFirstThenZipThenImagesNoZipLeft) {
  for (int images : {0, 4}) {
    // Drops the previous round's records, so the single request expected below belongs to this
    // round.
    backend().clearRecords();
    ReportProblemLogic logic;
    ASSERT_TRUE(appcore::testing::attempt(logic.submit(" text ", pictures(images))));
    const auto records = backend().records(kCreate);
    ASSERT_EQ(records.size(), 1u) << images;
    // Without pictures four names are expected; with four pictures "vImages" follows four times,
    // eight names in all.
    std::vector<std::string> expected{"feedbackContent", "email", "zipConsume", "vFile"};
    for (int i = 0; i < images; ++i) expected.push_back("vImages");
    EXPECT_EQ(partNames(records[0]), expected);
    // The text arrives with its outer spaces, so it is not trimmed on the way.
    EXPECT_EQ(partText(records[0], "feedbackContent"), " text ");
    EXPECT_EQ(partText(records[0], "email"), "ada@example.test");
    const auto consume = partText(records[0], "zipConsume");
    EXPECT_FALSE(consume.empty());
    // The zip is really built here and its duration varies, so only the form is checked: at least
    // one character, and digits only.
    EXPECT_EQ(consume.find_first_not_of("0123456789"), std::string::npos) << consume;
    if (images == 4) {
      EXPECT_EQ(partText(records[0], "vImages"), "picture 1");
    }
    EXPECT_TRUE(zipsIn(appcore::testing::BackendEnvironment::configDir()).empty());
  }
  // The recorders are not cleared between the rounds, so the two successful submissions add up to
  // two returns and two toasts.
  EXPECT_EQ(backs, 2);
  EXPECT_EQ(toasts, (std::vector<std::string>{"submitSuccess", "submitSuccess"}));
}

// The message in the 500 answer must reach both the user's toast and the background report, while
// the page stays open and becomes idle again.
TEST_F(SupportBackendTest, FailedTicketToastsReportsAndLeavesNoZip) {
  backend().script(kCreate, {{{"status", 500},
                              {"body", {{"code", "E1"}, {"msg", "too big"}, {"success", false}}}}});
  ReportProblemLogic logic;
  ASSERT_TRUE(appcore::testing::attempt(logic.submit("x", {})));
  EXPECT_EQ(toasts, (std::vector<std::string>{"too big"}));
  EXPECT_EQ(reports, (std::vector<std::string>{"too big"}));
  EXPECT_EQ(backs, 0);
  EXPECT_TRUE(logic.idle());
  EXPECT_TRUE(zipsIn(appcore::testing::BackendEnvironment::configDir()).empty());
}

// The generated zip name links the two requests: the log upload carries it in a header, and the
// feedback body must contain the same name.
TEST_F(SupportBackendTest, FeedbackAndLogUploadUnderOneName) {
  FeedbackLogic logic;
  logic.setContent("idea");
  logic.setEmail("ada@example.test");
  ASSERT_TRUE(appcore::testing::attempt(logic.submit()));
  const auto feedback = backend().records("/kestrom/api/report/problem/add");
  const auto logs = backend().records("/kestrom/api/report/diagLog/upload");
  ASSERT_EQ(feedback.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  const std::string name = headerOf(logs[0], "kestrom-log-name");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(name.rfind("logs_", 0), 0u) << name;
  // Looks for the name anywhere in the body, so the test does not depend on which field holds it.
  EXPECT_NE(feedback[0]["body"].get<std::string>().find(name), std::string::npos)
      << feedback[0]["body"];
  EXPECT_EQ(dialogs, (std::vector<std::string>{"submitSuccess"}));
  EXPECT_TRUE(zipsIn(appcore::testing::BackendEnvironment::configDir()).empty());
}

TEST_F(SupportBackendTest, HelpPicturesServedBesideTheTicketPaths) {
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(QString::fromStdString(api("/faq/chooseline1.png"))));
  // The back end's own CA is added to a copy of the default configuration, so it is accepted for
  // this request only.
  auto ssl = QSslConfiguration::defaultConfiguration();
  auto ca = ssl.caCertificates();
  ca.append(QSslCertificate::fromPath(
      QString::fromStdString(appcore::testing::BackendEnvironment::backend().caFile().string())));
  ssl.setCaCertificates(ca);
  request.setSslConfiguration(ssl);
  auto* reply = manager.get(request);
  // The reply is a parameter and not a capture because parameters are copied into the coroutine
  // frame, while captures stay in the lambda object.
  auto waiting = [](QNetworkReply* r) -> QCoro::Task<QByteArray> {
    co_await r;
    co_return r->readAll();
  };
  const auto body = appcore::testing::await(waiting(reply));
  // Deletion waits for the event loop, so the reply can still be read by the checks below.
  reply->deleteLater();
  EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
  // These four bytes open the PNG signature. The hex escape ends at "P", which is not a hex digit.
  EXPECT_TRUE(body.startsWith("\x89PNG"));
}

}  // namespace
}  // namespace appcore::page
