#pragma once

#include <AppDelegate/shell_services.hpp>
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <optional>
#include <page/main/window_services.hpp>

class QQuickWidget;

namespace zyvra::runner {

// The window services the main page uses, over the main window.
class MainUiWindow;
class MainWindowServices final : public appcore::page::WindowServices {
  Q_OBJECT
 public:
  explicit MainWindowServices(MainUiWindow& window);
  void setPreventClose(bool prevent) override;
  void close() override;
  bool preventClose() const { return preventClose_; }

 private:
  MainUiWindow& window_;
  bool preventClose_ = false;
};

// The application's one main window: it hosts the UI library's root in a QQuickWidget with a
// fixed initial client area, and a "Debug" menu that opens the configuration folder. Closing
// only hides it; the application goes on in the tray.
class MainUiWindow : public QMainWindow, public MainWindow {
  Q_OBJECT
 public:
  static constexpr int kContentWidth = 375;
  static constexpr int kContentHeight = 667;
  static constexpr std::string_view kDebugModeKey = "ui.debugMode";
  // The root item the window loads: the UI library's root view.
  static constexpr const char* kRootQml = "qrc:/qt-project.org/imports/AppCore/MyAppPrepare.qml";

  struct Options {
    QUrl root = QUrl(QString::fromLatin1(kRootQml));
    // "ui.debugMode" of the shared preferences when absent.
    std::function<bool()> debugMode;
    // The home folder of PathUtil when absent.
    std::function<std::optional<std::filesystem::path>()> homePath;
    // QDesktopServices::openUrl when absent.
    std::function<bool(const QUrl&)> openUrl;
    // Runs after the page's types are registered and before the root loads (the channel end).
    std::function<void(QQuickWidget&)> beforeLoad;
  };

  explicit MainUiWindow(Options options, QWidget* parent = nullptr);
  ~MainUiWindow() override;

  // The wake sequence: the view, the sizes, the plug-ins, the debug menu.
  void awakeFromNib();
  // Opens the configuration folder, made when missing; a plain file there opens nothing.
  void showConfigPath();

  void bringToFront() override;

  QMenu* debugMenu() const { return debugMenu_; }
  QAction* configPathItem() const { return configPathItem_; }
  QQuickWidget* quickWidget() const { return quickWidget_; }
  MainWindowServices& services() { return *services_; }
  // A close request as the close button makes it.
  void requestClose();
  // Puts the window's key watch before the page's, which is installed when the page starts.
  void watchKeysFirst();
  // Hands a received URL to the page.
  void receiveUrl(const QString& url);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Options options_;
  QPointer<QMenu> debugMenu_;
  QPointer<QAction> configPathItem_;
  QQuickWidget* quickWidget_ = nullptr;
  MainWindowServices* services_ = nullptr;
  bool closeKeyDown_ = false;
  bool hideOnRelease_ = false;
};

}  // namespace zyvra::runner
