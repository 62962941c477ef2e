#pragma once

// The main page frame's state behind MainPage.qml: the tab index, the window and life-cycle
// records, Ctrl+W and the URLs received. Made with the page and gone with it.

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <memory>
#include <optional>

#include "page/main/main_logic.hpp"
#include "page/main/window_services.hpp"
#include "router/controller.hpp"

class QKeyEvent;

namespace appcore::page {

// The controller of "/main" as far as the runtime is concerned: once the main page has shown
// its first frame, Global.init puts the country database in place.
class MainRouteLogic : public router::Controller {
  Q_OBJECT
 public:
  void onReady() override;
};

class MainPageController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY currentIndexChanged)

 public:
  static constexpr int kTabCount = 2;

  explicit MainPageController(QObject* parent = nullptr);
  // Tests pass their own services and window.
  MainPageController(MainServices services, WindowServices* window, QObject* parent = nullptr);
  ~MainPageController() override;

  int currentIndex() const { return currentIndex_; }
  void setCurrentIndex(int index);

  // The page refuses to be popped.
  Q_INVOKABLE bool onPopRequest();

  // The page's start, once: QML calls it through componentComplete; tests call it directly.
  void initState();
  // The life-cycle names of the toolkit the page is written for.
  static QString lifecycleName(Qt::ApplicationState state);
  // The text logged for a URL: its query values are replaced by their length, since a sign-in
  // callback carries a token there.
  static QString loggedUrl(const QString& url);

  void classBegin() override {}
  void componentComplete() override { initState(); }

 signals:
  void currentIndexChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool onKeyboardEvent(const QKeyEvent& event);
  void log(const QString& text) const;
  void dispose();

  MainLogic logic_;
  QPointer<WindowServices> window_;
  int currentIndex_ = 0;
  bool started_ = false;
};

// Registers the page's types under "AppCore.Main" and hands the page the host's window; call
// before the root loads.
void registerMainPage(WindowServices* window);

}  // namespace appcore::page
