/*
 * Joins the main queue and the quit request to Qt's event loop. Blocks are posted to the
 * QCoreApplication, which must therefore exist before the binding; terminate moves to that same
 * thread, where the reply from shouldTerminate decides whether the loop ends.
 */
#include "Shell/qt_application.hpp"

#include <Dispatch/main_queue.hpp>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <thread>

namespace zyvra::runner {

void bindMainQueueToQt() {
  auto* app = QCoreApplication::instance();
  if (!app) throw std::logic_error("bindMainQueueToQt needs a QCoreApplication");
  dispatch::mainQueue()->bind(
      [app](std::function<void()> block) {
        QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
      },
      std::this_thread::get_id());
}

void QtApplication::terminate() {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    terminateOnLoop();
    return;
  }
  QMetaObject::invokeMethod(
      app, [this] { terminateOnLoop(); }, Qt::QueuedConnection);
}

void QtApplication::terminateOnLoop() {
  // With another reply the loop keeps running and aboutToQuit_ is not called.
  if (shouldTerminate() != apple_extension::TerminateReply::terminateNow) return;
  if (aboutToQuit_) aboutToQuit_();
  QCoreApplication::exit(0);
}

void QtApplication::activeApp() {
  if (activate_) activate_();
}

}  // namespace zyvra::runner
