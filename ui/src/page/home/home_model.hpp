#pragma once

// The home tab's view model: the connect button's kind, colours, label and tap by connection
// state, the state line, the location tile and the sign-in hint, all following GlobalState. The
// connection itself belongs to the home controller; this model only hands taps to it.

#include <QColor>
#include <QCoroTask>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <string_view>

namespace appcore::page {

class HomeLogic;

// What the view needs of the rest of the UI library; standard() is the UI library's own, tests
// pass recorders.
struct HomeViewServices {
  std::function<void(std::string_view text)> writeOperationLog;
  // The web sign-in, not awaited.
  std::function<void()> toLogin;
  // The e-mail sign-in page.
  std::function<void()> toLoginNative;
  // Opens "/locationList" and ends with the value it closes with.
  std::function<QCoro::Task<QVariant>()> openLocationList;
  // The home controller's operations (each started, not awaited); when none is set the view
  // makes its own HomeLogic and calls it.
  std::function<void()> clickConnect;
  std::function<void()> stopConnect;
  std::function<void()> switchConnectType;

  static HomeViewServices standard();
  // The set new views take; the home controller and the web sign-in install theirs here.
  static HomeViewServices& shared();
};

enum class ButtonKind { unConnect, connecting, connected };

// One row of the button table.
struct ButtonLook {
  ButtonKind kind;
  QColor ringTop;
  QColor ringBottom;
  std::string_view labelKey;
  QColor labelColor;
  int labelPixelSize;
  // The label's distance from the bottom of the 200 by 200 button.
  int labelBottom;
  bool tappable;

  static ButtonLook forState(int connectState);
};

// The state line's translation key: the state's own, unless the desktop application reported a
// problem that the state alone would hide (a connected tunnel whose relay cannot be reached, a
// tunnel that ended by itself).
std::string_view stateLineKey(int connectState, std::string_view tunnelProblem = {});

// The button's tap area for QML's containmentMask: the circle inscribed in its square.
class CircleMask : public QObject {
  Q_OBJECT
  Q_PROPERTY(qreal diameter READ diameter WRITE setDiameter NOTIFY diameterChanged)

 public:
  explicit CircleMask(QObject* parent = nullptr) : QObject(parent) {}
  qreal diameter() const { return diameter_; }
  void setDiameter(qreal diameter);
  Q_INVOKABLE bool contains(const QPointF& point) const;

 signals:
  void diameterChanged();

 private:
  qreal diameter_ = 200;
};

class HomeModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int connectState READ connectState NOTIFY connectStateChanged)
  Q_PROPERTY(QString buttonKind READ buttonKind NOTIFY connectStateChanged)
  Q_PROPERTY(QColor ringTop READ ringTop NOTIFY connectStateChanged)
  Q_PROPERTY(QColor ringBottom READ ringBottom NOTIFY connectStateChanged)
  Q_PROPERTY(QString labelKey READ labelKey NOTIFY connectStateChanged)
  Q_PROPERTY(QColor labelColor READ labelColor NOTIFY connectStateChanged)
  Q_PROPERTY(int labelPixelSize READ labelPixelSize NOTIFY connectStateChanged)
  Q_PROPERTY(int labelBottom READ labelBottom NOTIFY connectStateChanged)
  Q_PROPERTY(bool tappable READ tappable NOTIFY connectStateChanged)
  Q_PROPERTY(QString stateLineKey READ stateLine NOTIFY stateLineChanged)
  Q_PROPERTY(bool hintVisible READ hintVisible NOTIFY hintVisibleChanged)
  Q_PROPERTY(bool smartMode READ smartMode NOTIFY locationChanged)
  Q_PROPERTY(QString country READ country NOTIFY locationChanged)
  Q_PROPERTY(QString iconUrl READ iconUrl NOTIFY locationChanged)
  Q_PROPERTY(bool iconOutlined READ iconOutlined NOTIFY locationChanged)

 public:
  static constexpr std::string_view kUnknownCountry = "Unknown";
  // The one location whose picture has no outline.
  static constexpr std::string_view kPlainIconRouter = "smartcn-zyvra001p";

  explicit HomeModel(QObject* parent = nullptr);
  explicit HomeModel(HomeViewServices services, QObject* parent = nullptr);
  ~HomeModel() override;

  int connectState() const;
  QString buttonKind() const;
  QColor ringTop() const { return look().ringTop; }
  QColor ringBottom() const { return look().ringBottom; }
  QString labelKey() const { return QString::fromLatin1(look().labelKey); }
  QColor labelColor() const { return look().labelColor; }
  int labelPixelSize() const { return look().labelPixelSize; }
  int labelBottom() const { return look().labelBottom; }
  bool tappable() const { return look().tappable; }
  QString stateLine() const;
  bool hintVisible() const;
  bool smartMode() const;
  QString country() const;
  QString iconUrl() const;
  bool iconOutlined() const;

  // A tap inside the button's circle: connect in state 0, disconnect in 2 and 3, else nothing.
  Q_INVOKABLE void tapButton();
  Q_INVOKABLE void clickLocation();
  Q_INVOKABLE void clickHint();
  // The tab's first frame: the controller's onReady.
  Q_INVOKABLE void ready();
  QCoro::Task<void> onClickLocation();

 signals:
  void connectStateChanged();
  void stateLineChanged();
  void hintVisibleChanged();
  void locationChanged();

 private:
  ButtonLook look() const { return ButtonLook::forState(connectState()); }
  void log(std::string_view text) const;

  HomeViewServices services_;
  // The controller this view made, when the services name none.
  std::unique_ptr<HomeLogic> logic_;
};

}  // namespace appcore::page
