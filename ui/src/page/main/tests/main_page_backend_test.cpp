// The main page's start and tab switches against the stand-in back end: the page with the UI
// library's own services and the real member, unread and launch-event calls.
#include <QDeadlineTimer>
#include <QThread>
#include <memory>
#include <string>
#include <vector>

#include "network/member_info_api.hpp"
#include "network_test_support.hpp"
#include "page/main/main_page.hpp"

namespace appcore::page {
namespace {

using appcore::testing::BackendTest;
using appcore::testing::readEvents;

const std::string kMemberPath = "/kestrom/api/member/getInfo";
const std::string kUnreadPath = "/kestrom/api/workTicket/unread/query";

class NullWindow : public WindowServices {
 public:
  void setPreventClose(bool) override {}
  void close() override {}
};

class MainPageBackendTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    backend().command({{"op", "put_account"},
                       {"account",
                        {{"email", "ada@example.test"},
                         {"token", "tok-ada-1"},
                         {"member", {{"googleSub", "N"}, {"appleSub", "N"}, {"paypalSub", ""}}},
                         {"unread", 1}}}});
  }

  // The page as the start-up hands it its calls; the running calls are kept until the end.
  std::unique_ptr<MainPageController> makePage() {
    MainServices services = MainServices::standard();
    services.refreshMemberInfo = [this] {
      keep(network::MemberInfoApi::instance().refreshMemberInfo());
    };
    services.queryUnread = [this] { keep(network::WorkTicketApi::instance().queryUnread()); };
    services.sendEvent = [this](std::string name) {
      if (name == MainLogic::kLaunchEvent) keep(tools::analytics::EventUtils::setAppLaunchEvent());
    };
    auto page = std::make_unique<MainPageController>(std::move(services), &window_);
    page->initState();
    return page;
  }

  template <class Task>
  void keep(Task task) {
    running_.push_back(std::make_shared<Task>(std::move(task)));
  }

  // Waits up to 4 s until `path` has `count` records, then a little longer to see that no more
  // come. The bound is time: an idle event loop returns at once, so a count of turns is no wait.
  std::size_t recordsOf(const std::string& path, std::size_t count) {
    QDeadlineTimer deadline(4000);
    while (backend().records(path).size() < count && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
    }
    settleEvents();
    return backend().records(path).size();
  }

  NullWindow window_;
  std::vector<std::shared_ptr<void>> running_;
};

TEST_F(MainPageBackendTest, SignedOutTheStartSendsTheLaunchEventButNoMemberRequest) {
  global::GlobalState::instance().signState = global::SignState::signOut();
  auto page = makePage();
  for (int index : {1, 0, 1}) page->setCurrentIndex(index);
  EXPECT_EQ(recordsOf(kMemberPath, 0), 0u);
  EXPECT_EQ(recordsOf(kUnreadPath, 0), 0u);
  EXPECT_EQ(readEvents("app_launch").size(), 1u);
}

TEST_F(MainPageBackendTest, SignedInTheStartRefreshesTheMemberAndEachSwitchToSettingsAsksOnce) {
  signIn("tok-ada-1");
  global::GlobalState::instance().signState = global::SignState::signIn();
  auto page = makePage();
  EXPECT_EQ(recordsOf(kMemberPath, 1), 1u);
  EXPECT_EQ(recordsOf(kUnreadPath, 0), 0u);  // home is the first tab
  page->setCurrentIndex(1);
  EXPECT_EQ(recordsOf(kUnreadPath, 1), 1u);
  page->setCurrentIndex(0);
  page->setCurrentIndex(1);
  EXPECT_EQ(recordsOf(kUnreadPath, 2), 2u);
  EXPECT_EQ(recordsOf(kMemberPath, 1), 1u);  // at start only
  EXPECT_EQ(readEvents("app_launch").size(), 1u);
  bool logged = false;
  for (const auto& line : global::LoggerManager::instance().readOperationLogs()) {
    logged = logged || line.ends_with("---refreshMemberInfo");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace appcore::page
