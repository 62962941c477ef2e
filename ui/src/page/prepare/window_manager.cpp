/*
 * Prepares, shows and focuses a host's QWidget window. The host owns both widgets and may destroy
 * them at any time, so every operation checks its guarded pointers first and throws if one it
 * needs is gone.
 */
#include "page/prepare/window_manager.hpp"

#include <QCoroTimer>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <stdexcept>

namespace appcore::prepare {

// Without a separate content widget the window plays both roles.
WidgetWindowManager::WidgetWindowManager(QWidget* window, QWidget* content)
    : window_(window), content_(content ? content : window) {}

QCoro::Task<void> WidgetWindowManager::ensureInitialized() {
  if (!window_ || !content_) throw std::runtime_error("the window is gone");
  // The host finishes laying out its window (menu bar, central widget) in the current turn.
  QTimer turn;
  // A zero timeout fires only once control is back in the event loop.
  turn.setSingleShot(true);
  turn.start(0);
  co_await turn;
  // Either widget may have been destroyed during the wait.
  if (!window_ || !content_) throw std::runtime_error("the window is gone");
}

void WidgetWindowManager::apply(const WindowOptions& options) {
  if (!window_ || !content_) throw std::runtime_error("the window is gone");
  // The host lays out its window around the pages' area; only a smaller area is enlarged.
  content_->setMinimumSize(options.minimumSize);
  QPalette palette = window_->palette();
  palette.setColor(QPalette::Window, options.background);
  window_->setPalette(palette);
  window_->setAutoFillBackground(true);
  if (!options.title.isEmpty()) window_->setWindowTitle(options.title);
  if (options.center) {
    if (const QScreen* screen =
            window_->screen() ? window_->screen() : QGuiApplication::primaryScreen()) {
      // The frame includes the title bar and borders, and move() places that frame. A 400x700
      // frame on a 1920x1040 area lands at (760, 170).
      QRect frame = window_->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      window_->move(frame.topLeft());
    }
  }
}

// The exception reaches the caller when it awaits the task.
QCoro::Task<void> WidgetWindowManager::show() {
  if (!window_) throw std::runtime_error("the window is gone");
  window_->show();
  co_return;
}

QCoro::Task<void> WidgetWindowManager::focus() {
  if (!window_) throw std::runtime_error("the window is gone");
  window_->raise();
  window_->activateWindow();
  co_return;
}

}  // namespace appcore::prepare
