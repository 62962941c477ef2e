#include "page/main/main_page.hpp"

#include <QtQml/qqml.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QUrl>
#include <QUrlQuery>

#include "global/db_utils.hpp"
#include "platform/platform_native_utils.hpp"
#include "platform/system_utils.hpp"
#include "router/detach.hpp"

namespace appcore::page {
namespace {

QPointer<WindowServices>& currentWindow() {
  static QPointer<WindowServices> held;
  return held;
}

}  // namespace

void MainRouteLogic::onReady() { router::detach(global::Global::init()); }

void WindowServices::setCurrent(WindowServices* services) { currentWindow() = services; }
WindowServices* WindowServices::current() { return currentWindow().data(); }

MainPageController::MainPageController(QObject* parent)
    : MainPageController(MainServices::shared(), WindowServices::current(), parent) {}

MainPageController::MainPageController(MainServices services, WindowServices* window,
                                       QObject* parent)
    : QObject(parent), logic_(std::move(services)), window_(window) {}

MainPageController::~MainPageController() { dispose(); }

void MainPageController::log(const QString& text) const {
  logic_.writeOperationLog(text.toStdString());
}

void MainPageController::initState() {
  if (started_) return;
  started_ = true;
  if (window_) {
    connect(window_, &WindowServices::windowClose, this, [this] { log("onWindowClose"); });
    connect(window_, &WindowServices::windowMinimize, this, [this] { log("onWindowMinimize"); });
    connect(window_, &WindowServices::windowRestore, this, [this] { log("onWindowRestore"); });
    window_->setPreventClose(true);
  }
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(gui, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
              log(QStringLiteral("didChangeAppLifecycleState----") + lifecycleName(state));
            });
  }
  logic_.sendLaunchEvent();
  logic_.refreshMemberInfo();
  if (window_) {
    connect(window_, &WindowServices::urlReceived, this, [this](const QString& url) {
      log(QStringLiteral("Url received: ") + loggedUrl(url) + QStringLiteral(")"));
    });
  }
}

void MainPageController::dispose() {
  if (!started_) return;
  started_ = false;
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
  if (QCoreApplication::instance()) platform::SystemUtils::closeTray();
  if (window_) disconnect(window_, nullptr, this, nullptr);
}

void MainPageController::setCurrentIndex(int index) {
  if (index < 0 || index >= kTabCount || index == currentIndex_) return;
  currentIndex_ = index;
  emit currentIndexChanged();
  logic_.tabChanged(index);
}

bool MainPageController::onPopRequest() {
  platform::PlatformNativeUtils::backDeskTop();
  return false;
}

QString MainPageController::lifecycleName(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return QStringLiteral("resumed");
    case Qt::ApplicationInactive:
      return QStringLiteral("inactive");
    case Qt::ApplicationHidden:
      return QStringLiteral("hidden");
    case Qt::ApplicationSuspended:
      return QStringLiteral("paused");
  }
  return QStringLiteral("detached");
}

QString MainPageController::loggedUrl(const QString& url) {
  const QUrl parsed(url);
  if (!parsed.isValid() || !parsed.hasQuery()) return url;
  QStringList items;
  for (const auto& [key, value] : QUrlQuery(parsed).queryItems(QUrl::FullyDecoded)) {
    items.append(key + QStringLiteral("=<%1 chars>").arg(value.size()));
  }
  return parsed.toString(QUrl::RemoveQuery | QUrl::RemoveFragment) + QLatin1Char('?') +
         items.join(QLatin1Char('&'));
}

bool MainPageController::eventFilter(QObject* watched, QEvent* event) {
  // The application delivers a key event to each object on its way; take it once, at the
  // window that receives it first.
  if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
      watched->isWindowType()) {
    if (onKeyboardEvent(static_cast<const QKeyEvent&>(*event))) return true;
  }
  return QObject::eventFilter(watched, event);
}

bool MainPageController::onKeyboardEvent(const QKeyEvent& event) {
  if (!event.modifiers().testFlag(Qt::ControlModifier)) return false;
  if (event.key() != Qt::Key_W) return false;
  if (window_) window_->close();
  return true;
}

void registerMainPage(WindowServices* window) {
  WindowServices::setCurrent(window);
  qmlRegisterType<MainPageController>("AppCore.Main", 1, 0, "MainPageController");
}

}  // namespace appcore::page
