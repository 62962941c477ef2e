/*
 * Shows real message boxes and answers them from a timer, since running an alert blocks its caller
 * until a button is clicked. Each test therefore calls whenShown first and the presenter after it;
 * the event loop that the box runs fires the timer, which finds the box as the active modal widget
 * and clicks. The fixture binds the main queue to the application's event loop, so that an alert
 * requested on another thread is shown on this one.
 */
#include "AppleExtensionQt/qt_alert_presenter.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <future>
#include <thread>

#include "Dispatch/main_queue.hpp"
#include "sample_alert.hpp"

namespace zyvra::apple_extension {
namespace {

using namespace std::chrono_literals;
using testing_support::threeButtonAlert;

// The main queue on the GUI thread, as the application binds it.
class QtAlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::mainQueue()->bind(
        [](std::function<void()> work) {
          // Queued even when posted from the GUI thread: a direct call would run the block inside
          // the post, where it could call back into the queue.
          QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        },
        std::this_thread::get_id());
  }
  void TearDown() override { dispatch::mainQueue()->unbind(); }

  // Once a message box is up, hands it to `act` (which clicks a button); gives up after 5 s.
  static void whenShown(std::function<void(QMessageBox&)> act) {
    // Outlives this function; the callback deletes it once a box is found or the time is up.
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, act] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        timer->deleteLater();
        act(*box);
      } else if (clock->elapsed() > 5000) {
        timer->deleteLater();
        ADD_FAILURE() << "no message box was shown";
      }
    });
    timer->start(5);
  }

  static void click(QMessageBox& box, const QString& title) {
    for (auto* button : box.buttons()) {
      if (button->text() == title) return button->click();
    }
    ADD_FAILURE() << "no button " << title.toStdString();
  }
};

TEST_F(QtAlertTest, ResponseFollowsTheOrderOfAdditionNotTheLayout) {
  QtAlertPresenter presenter;
  const Alert alert = threeButtonAlert();
  // One run per button: a click on button i must answer with the first response plus i, wherever
  // the layout placed it.
  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    const QString title = QString::fromStdString(alert.buttons[i]);
    std::vector<std::string> shownOrder;
    whenShown([&, title](QMessageBox& box) {
      EXPECT_EQ(box.text().toStdString(), "Install the helper?");
      EXPECT_EQ(box.icon(), QMessageBox::Warning);
      auto buttons = box.buttons();
      // Sorted by screen position for the failure message only; the order shown is not itself
      // checked.
      std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
        return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
      });
      for (auto* b : buttons) shownOrder.push_back(b->text().toStdString());
      click(box, title);
    });
    EXPECT_EQ(presenter.run(alert), kAlertFirstButtonReturn + static_cast<ModalResponse>(i))
        << "clicked " << alert.buttons[i] << "; shown as " << testing::PrintToString(shownOrder);
  }
}

TEST_F(QtAlertTest, FromAnotherThreadTheAlertRunsOnTheGuiThread) {
  QtAlertPresenter presenter;
  std::thread::id shownOn;
  whenShown([&](QMessageBox& box) {
    shownOn = std::this_thread::get_id();
    click(box, "Help");
  });
  auto answer = std::async(std::launch::async, [&] { return presenter.run(threeButtonAlert()); });
  QElapsedTimer clock;
  clock.start();
  // The posted alert can run only from this thread's event loop, so blocking on the future here
  // would leave both threads waiting. The 10 s limit exceeds the 5 s of whenShown, so a box that
  // never appears is reported there first.
  while (answer.wait_for(0ms) != std::future_status::ready && clock.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ASSERT_EQ(answer.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(answer.get(), kAlertThirdButtonReturn);
  EXPECT_EQ(shownOn, std::this_thread::get_id());
}

TEST_F(QtAlertTest, WarningHasOneOkButton) {
  QtAlertPresenter presenter;
  QStringList titles;
  whenShown([&](QMessageBox& box) {
    for (auto* button : box.buttons()) titles << button->text();
    EXPECT_EQ(box.icon(), QMessageBox::Warning);
    EXPECT_EQ(box.text(), "Zyvra Helper is disabled");
    // Clicks by position and not by title, so that a wrong title fails the comparison below and
    // does not leave the box open.
    box.buttons().front()->click();
  });
  presenter.alert("Zyvra Helper is disabled");
  EXPECT_EQ(titles, QStringList{"OK"});
}

}  // namespace
}  // namespace zyvra::apple_extension
