/*
 * Hosts the QML page in a window that hides instead of closing, and passes window events on to the
 * page as signals of the services object. The constructor makes the services and the debug menu;
 * awakeFromNib() then loads the page, fixes the sizes and installs an application-wide key filter.
 * That filter and closeEvent() share two flags, which delay hiding while W is held down. The
 * filter must run before the page's own key handler, so it is installed again whenever the page
 * sets its close prevention.
 */
#include "MainUiWindow/main_ui_window.hpp"

#include <unistd.h>

#include <AppleExtension/user_defaults.hpp>
#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QQmlEngine>
#include <QQuickWidget>
#include <QWindow>
#include <Utils/path_util.hpp>
#include <Utils/routine_log.hpp>
#include <page/main/main_page.hpp>
#include <system_error>

namespace zyvra::runner {
namespace {

constexpr std::string_view kFileName = "MainUiWindow";

}  // namespace

MainWindowServices::MainWindowServices(MainUiWindow& window)
    : appcore::page::WindowServices(&window), window_(window) {}

void MainWindowServices::close() { window_.requestClose(); }

void MainWindowServices::setPreventClose(bool prevent) {
  preventClose_ = prevent;
  // The page starts after the UI library's start-up and installs its key handler then; once it
  // has, the window's watch moves in front again.
  QPointer<MainUiWindow> window(&window_);
  // Queued, so it runs from the event loop after the current call has returned. Qt drops it if
  // this object dies first, and the QPointer covers the window.
  QMetaObject::invokeMethod(
      this,
      [window] {
        if (window) window->watchKeysFirst();
      },
      Qt::QueuedConnection);
}

MainUiWindow::MainUiWindow(Options options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)) {
  setWindowTitle(QStringLiteral("Zyvra"));
  services_ = new MainWindowServices(*this);
  debugMenu_ = menuBar()->addMenu(tr("Debug"));
  configPathItem_ = debugMenu_->addAction(tr("Show Config Folder"));
  connect(configPathItem_, &QAction::triggered, this, [this] { showConfigPath(); });
}

MainUiWindow::~MainUiWindow() {
  // The window may outlive the application object, in which case there is no filter left to
  // remove.
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void MainUiWindow::awakeFromNib() {
  quickWidget_ = new QQuickWidget(this);
  quickWidget_->setObjectName(QStringLiteral("uiView"));
  quickWidget_->setResizeMode(QQuickWidget::SizeRootObjectToView);
  // Registration has to precede setSource(), which resolves the page's types while loading.
  appcore::page::registerMainPage(services_);
  if (options_.beforeLoad) options_.beforeLoad(*quickWidget_);
  quickWidget_->setSource(options_.root);
  // A failed load is logged and the wake goes on, leaving a window without its page.
  for (const auto& error : quickWidget_->errors()) {
    logRoutine(logger_kit::Level::error, kFileName, "awakeFromNib()",
               "UI root failed: " + error.toString().toStdString());
  }
  // Restoring the frame keeps the window's position; its size is replaced by the resize that
  // follows.
  const QRect frame = geometry();
  setCentralWidget(quickWidget_);
  setGeometry(frame);
  resize(kContentWidth, kContentHeight);
  setMinimumSize(kContentWidth, kContentHeight);
  // Registered after the page's own key handler, so this one sees a key first.
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);

  const bool debug =
      options_.debugMode
          ? options_.debugMode()
          : apple_extension::UserDefaults::standard().object(kDebugModeKey).value_or(false) == true;
  if (debugMenu_) debugMenu_->menuAction()->setVisible(debug);
  // The bar holds only the debug entry.
  menuBar()->setVisible(debug);
}

void MainUiWindow::showConfigPath() {
  const auto home = options_.homePath ? options_.homePath() : PathUtil::zyvraHomePath();
  if (!home) return;
  const std::filesystem::path folder = *home / ".config/zyvra";
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and no folder is
  // made in its place. The directory test below follows links and then refuses it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return;
  }
  if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), R_OK | X_OK) != 0) {
    return;
  }
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
  if (options_.openUrl) {
    options_.openUrl(url);
  } else {
    QDesktopServices::openUrl(url);
  }
}

void MainUiWindow::bringToFront() {
  // show() alone would leave a minimised window minimised.
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

void MainUiWindow::requestClose() { close(); }

void MainUiWindow::watchKeysFirst() {
  // Installing again moves the filter to the front.
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

void MainUiWindow::receiveUrl(const QString& url) { emit services_->urlReceived(url); }

void MainUiWindow::closeEvent(QCloseEvent* event) {
  // The application lives on in the tray: a close request never ends it.
  event->ignore();
  if (services_->preventClose()) emit services_->windowClose();
  // Example with Ctrl+W: the filter marks the key as down, the page asks to close, and the request
  // ends here with hideOnRelease_ set. The release clears both flags and queues the hide.
  if (closeKeyDown_) {
    // Hidden at once, the window would never hear the release of the key.
    hideOnRelease_ = true;
    return;
  }
  hide();
}

void MainUiWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    // Only crossing the minimised state is reported; going from normal to maximised matches
    // neither branch.
    const auto before = static_cast<QWindowStateChangeEvent*>(event)->oldState();
    if (isMinimized() && !(before & Qt::WindowMinimized)) {
      emit services_->windowMinimize();
    } else if (!isMinimized() && (before & Qt::WindowMinimized)) {
      emit services_->windowRestore();
    }
  }
  QMainWindow::changeEvent(event);
}

bool MainUiWindow::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  // The filter sees the events of all objects in the application. Limiting it to QWindow targets
  // keeps the same key from being handled again when it is passed on to a widget or item.
  // Modifiers are not tested: a plain W sets closeKeyDown_ too, but without a close request
  // nothing gets hidden.
  if ((type == QEvent::KeyPress || type == QEvent::KeyRelease) && watched->isWindowType()) {
    const auto& key = static_cast<const QKeyEvent&>(*event);
    if (key.key() == Qt::Key_W) {
      closeKeyDown_ = type == QEvent::KeyPress;
      if (!closeKeyDown_ && hideOnRelease_) {
        hideOnRelease_ = false;
        // After the page has heard the release.
        QMetaObject::invokeMethod(
            this, [this] { hide(); }, Qt::QueuedConnection);
      }
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace zyvra::runner
