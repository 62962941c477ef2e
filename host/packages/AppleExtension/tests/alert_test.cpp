/*
 * Checks that an alert is shown on the main queue's thread whichever thread asks, and that the
 * chosen button comes back as the response. The test thread plays the main thread by draining the
 * queue itself. A fake presenter picks the button and records each alert and the thread it was
 * shown on.
 */
#include "AppleExtension/alert.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "AppleExtension/bundle.hpp"
#include "Dispatch/main_queue.hpp"
#include "support/fake_alert_presenter.hpp"
#include "support/fake_clipboard.hpp"
#include "support/sample_alert.hpp"

namespace zyvra::apple_extension {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeAlertPresenter;
using testing_support::threeButtonAlert;

TEST(AlertPresenter, OnTheMainQueueRunsAtOnce) {
  FakeAlertPresenter presenter;
  // The choice is a zero-based button index, so 2 is the third button.
  presenter.choose = [](const Alert&) { return 2; };
  std::optional<ModalResponse> response;
  auto main = dispatch::mainQueue();
  main->async([&] { response = presenter.run(threeButtonAlert()); });
  main->drain();
  EXPECT_EQ(response, kAlertThirdButtonReturn);
  ASSERT_EQ(presenter.threads().size(), 1u);
  EXPECT_EQ(presenter.threads()[0], std::this_thread::get_id());
}

TEST(AlertPresenter, ElsewherePostsToTheMainQueueAndWaits) {
  FakeAlertPresenter presenter;
  presenter.choose = [](const Alert&) { return 1; };
  // The worker waits inside run until this thread drains the queue, so the drain has to come
  // before the wait on the future.
  auto answer = std::async(std::launch::async, [&] { return presenter.run(threeButtonAlert()); });
  ASSERT_TRUE(dispatch::mainQueue()->drainUntil([&] { return !presenter.shown().empty(); }, 5s));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), kAlertSecondButtonReturn);
  EXPECT_EQ(presenter.threads().at(0), std::this_thread::get_id());  // the draining thread
}

TEST(AlertPresenter, WarningHasOneTranslatedOkButton) {
  FakeAlertPresenter presenter;
  auto main = dispatch::mainQueue();
  main->async([&] { presenter.alert("Helper is disabled"); });
  main->drain();
  // Swapping the main bundle between two alerts shows that the button title is looked up for each
  // alert.
  Bundle::setMain(Bundle(nlohmann::json::object(), nlohmann::json::object(), {{"OK", "好"}}));
  main->async([&] { presenter.alert("again"); });
  main->drain();
  // Puts an empty bundle back, so the translation does not leak into later tests.
  Bundle::setMain(Bundle());

  const auto shown = presenter.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].messageText, "Helper is disabled");
  EXPECT_EQ(shown[0].alertStyle, AlertStyle::warning);
  EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(shown[1].buttons, std::vector<std::string>{"好"});
}

}  // namespace
}  // namespace zyvra::apple_extension
