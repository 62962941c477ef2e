/*
 * Drives a Router over the application's route table with a FakeScheduler, so five-second waits
 * pass in one call. Test controllers write their life cycle into a shared journal, and the tests
 * compare it with the expected order of init, ready and close. Pops hand results back through the
 * event loop, so tests that look at answers call drain() first, while advance() runs due timers
 * directly.
 */
#include "router/router.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

#include "router/app_pages.hpp"
#include "router/detach.hpp"
#include "router/scheduler.hpp"

namespace appcore::router {
namespace {

std::vector<std::string>& journal() {
  static std::vector<std::string> lines;
  return lines;
}

class AccountLogic : public Controller {
  Q_OBJECT
 public:
  void onInit() override { journal().push_back("init " + std::to_string(serial)); }
  void onReady() override { journal().push_back("ready " + std::to_string(serial)); }
  void onClose() override { journal().push_back("close " + std::to_string(serial)); }

  // Awaits work of its own (a back-end call, say), then writes into the controller.
  QCoro::Task<void> slowRefresh() {
    const auto delay = std::chrono::seconds(5);
    // This sleep has no owner, so its timer runs on after the controller is deleted; owned() then
    // raises OwnerGone before `touched` is written.
    auto guarded = owned(this, Scheduler::current().sleep(delay));
    co_await std::move(guarded);
    touched = 42;
    journal().push_back("refreshed");
  }
  // Waits tied to the controller itself.
  QCoro::Task<void> ownedWait() {
    const auto delay = std::chrono::seconds(5);
    // Here the sleep itself watches the controller, so the deletion cancels the timer and ends the
    // wait early.
    auto waiting = Scheduler::current().sleep(delay, this);
    co_await std::move(waiting);
    touched = 7;
    journal().push_back("waited");
  }

  static inline int made = 0;
  // Counts on across tests in the process, so expectations are built from a live controller's
  // serial instead of fixed numbers.
  int serial = ++made;
  int touched = 0;
};

class DevicesLogic : public Controller {
  Q_OBJECT
 public:
  void onClose() override { journal().push_back("close devices"); }
};

// The name is taken by value because the coroutine goes on after the caller's statement ends;
// `router` and `answers` must outlive the wait.
QCoro::Task<void> pushAndKeep(Router* router, QString name, std::vector<QVariant>* answers) {
  QVariantMap arguments;
  arguments.insert("from", "test");
  auto pushing = router->push(name, arguments);
  QVariant answer = co_await std::move(pushing);
  answers->push_back(answer);
}

QCoro::Task<int> failAfterAWait() {
  co_await Scheduler::current().sleep(std::chrono::milliseconds(10));
  throw std::runtime_error("no answer");
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal().clear();
    scheduler_ = std::make_shared<FakeScheduler>();
    Scheduler::setCurrent(scheduler_);
    std::vector<RouteEntry> routes = AppPages::routes();
    for (auto& route : routes) {
      if (route.name == "/account") route.binding = [](Bindings& b) { b.lazyPut<AccountLogic>(); };
      if (route.name == "/devices")
        route.binding = [](Bindings& b) { b.pageLogic<DevicesLogic>(); };
    }
    router_ = std::make_unique<Router>(std::move(routes));
    // The bottom route, which back() and popUntil() leave in place, so depth starts at 1.
    router_->toNamed("/main");
  }
  void TearDown() override {
    // The router goes first, while the fake scheduler is still installed; afterwards
    // Scheduler::current() makes a QtScheduler on demand.
    router_.reset();
    Scheduler::setCurrent(nullptr);
  }
  static void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  std::shared_ptr<FakeScheduler> scheduler_;
  std::unique_ptr<Router> router_;
};

TEST(AppPagesTest, TheTableHoldsTheTwentyRoutesInOrderAsPlaceholders) {
  const auto& routes = AppPages::routes();
  ASSERT_EQ(routes.size(), 20u);
  EXPECT_EQ(routes.front().name, "/main");
  EXPECT_EQ(routes[13].name, "/reportRecordList");
  EXPECT_EQ(routes.back().name, "/setPassword");
  EXPECT_FALSE(AppPages::bind("/nowhere", QUrl(), {}));
}

TEST_F(RouterTest, ARoutePushedAgainGetsAFreshControllerAndLifeCycle) {
  const int first = router_->toNamed("/account");
  auto* logic = router_->find<AccountLogic>();
  ASSERT_NE(logic, nullptr);
  EXPECT_EQ(router_->find<AccountLogic>(), logic);  // one per route
  router_->pageReady(first);
  router_->pageReady(first);
  router_->back();
  EXPECT_EQ(router_->find<AccountLogic>(), nullptr);

  const int second = router_->toNamed("/account");
  auto* again = router_->find<AccountLogic>();
  ASSERT_NE(again, nullptr);
  router_->pageReady(second);
  // With again->serial at 4, the journal must read init 3, ready 3, close 3, init 4, ready 4: the
  // second pageReady(first) adds nothing.
  const std::string a = std::to_string(again->serial - 1), b = std::to_string(again->serial);
  EXPECT_EQ(journal(), (std::vector<std::string>{"init " + a, "ready " + a, "close " + a,
                                                 "init " + b, "ready " + b}));
}

TEST_F(RouterTest, OnlyTheControllerABindingNamesIsHandedToThePage) {
  const int devices = router_->toNamed("/devices");
  Controller* handed = router_->pageLogic(devices);
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed, router_->find<DevicesLogic>());
  EXPECT_EQ(router_->pageLogic(router_->toNamed("/account")), nullptr);  // registered, not named
  EXPECT_EQ(router_->pageLogic(router_->toNamed("/about")), nullptr);    // a placeholder
  router_->popUntil("/main");
  EXPECT_EQ(router_->pageLogic(devices), nullptr);  // gone with its route
}

TEST_F(RouterTest, PoppingToMainClosesEveryControllerAboveAndAnswersThePushes) {
  std::vector<QVariant> answers;
  detach(pushAndKeep(router_.get(), "/account", &answers));
  auto* logic = router_->find<AccountLogic>();
  ASSERT_NE(logic, nullptr);
  EXPECT_EQ(logic->arguments().toMap().value("from"), "test");
  const std::string serial = std::to_string(logic->serial);
  detach(pushAndKeep(router_.get(), "/devices", &answers));
  // Controllers are made on first lookup; without this call there would be no "close devices"
  // entry.
  router_->find<DevicesLogic>();
  router_->toNamed("/about");  // a placeholder registers nothing
  EXPECT_EQ(router_->routeNames(), (QStringList{"/main", "/account", "/devices", "/about"}));

  router_->popUntil("/main");
  EXPECT_EQ(router_->currentRoute(), "/main");
  EXPECT_EQ(router_->depth(), 1);
  // The top route closes first. No ready entries appear, as pageReady was not called.
  EXPECT_EQ(journal(),
            (std::vector<std::string>{"init " + serial, "close devices", "close " + serial}));
  drain();
  // One null answer for each waiting push; /about was pushed by toNamed, where nobody waits.
  EXPECT_EQ(answers.size(), 2u);
  router_->back();  // the bottom route stays
  EXPECT_EQ(router_->depth(), 1);
}

TEST_F(RouterTest, ABackResultReachesThePusher) {
  std::vector<QVariant> answers;
  detach(pushAndKeep(router_.get(), "/locationList", &answers));
  router_->back(true);
  drain();
  EXPECT_EQ(answers, std::vector<QVariant>{QVariant(true)});
}

TEST_F(RouterTest, ATaskResumedAfterItsControllerWentTouchesNothing) {
  router_->toNamed("/account");
  auto* logic = router_->find<AccountLogic>();
  detach(logic->slowRefresh());
  detach(logic->ownedWait());
  EXPECT_EQ(scheduler_->pending(), 2u);

  router_->popUntil("/main");  // the sign-in pops to the main page while the page waits
  drain();                     // the owned wait ends at once, without its frame left behind
  // ownedWait's timer was cancelled with the controller; slowRefresh's ownerless one is still due
  // at 5 seconds.
  EXPECT_EQ(scheduler_->pending(), 1u);
  scheduler_->advance(std::chrono::seconds(10));
  drain();
  EXPECT_EQ(std::count(journal().begin(), journal().end(), "refreshed"), 0);
  EXPECT_EQ(std::count(journal().begin(), journal().end(), "waited"), 0);
  EXPECT_EQ(scheduler_->pending(), 0u);
}

TEST_F(RouterTest, AFailureOfADetachedTaskReachesTheHandler) {
  std::vector<std::string> reported;
  setUnhandledErrorHandler([&](const std::string& what) { reported.push_back(what); });
  detach(failAfterAWait());
  // Resumes the coroutine inside the call, so the failure is reported before the next line and no
  // drain is needed.
  scheduler_->advance(std::chrono::milliseconds(10));
  // The handler refers to the local `reported`, so it must be taken out before the test ends.
  setUnhandledErrorHandler({});
  EXPECT_EQ(reported, std::vector<std::string>{"no answer"});
}

TEST_F(RouterTest, AnUnknownRouteIsRefused) {
  EXPECT_EQ(router_->toNamed("/nowhere"), 0);
  EXPECT_EQ(router_->depth(), 1);
}

}  // namespace
}  // namespace appcore::router

int main(int argc, char** argv) {
  // Must exist before the tests run: queued resumptions are posted to it, and resolve() drops them
  // when there is none.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "router_test.moc"
