#pragma once

// The root view's logic behind MyAppPrepare.qml: once the start-up chain has ended it runs
// beforeInit (readiness to the host, preferences, sign state, locale) and, when that answers
// true, shows the route stack with "/main".

#include <AppleExtension/user_defaults.hpp>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>

#include "page/prepare/app_config.hpp"
#include "router/controller.hpp"
#include "router/router.hpp"

namespace appcore::prepare {

class AppPrepare : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
  Q_PROPERTY(QString locale READ locale NOTIFY readyChanged)
  Q_PROPERTY(appcore::router::Router* router READ router CONSTANT)

 public:
  explicit AppPrepare(QObject* parent = nullptr);
  ~AppPrepare() override;

  bool ready() const { return ready_; }
  QString locale() const { return locale_; }
  router::Router* router() const { return router_.get(); }

  // The root view's build: starts beforeInit once the start-up chain has ended.
  Q_INVOKABLE void build();
  // What the root view pushes the route's page with: its controller as `logic`, when the
  // route's binding names one.
  Q_INVOKABLE QVariantMap pageProperties(int routeId) const;
  QCoro::Task<bool> beforeInit();

  // The preference store beforeInit opens; the standard one when none is set (tests set one).
  static void setPreferences(zyvra::apple_extension::UserDefaults* store);

 signals:
  void readyChanged();

 private:
  QCoro::Task<void> run();

  std::unique_ptr<router::Router> router_;
  bool ready_ = false;
  QString locale_;
};

// What a pushed route's page is made with: the controller its binding names, as `logic`.
QVariantMap pageProperties(router::Router& router, int routeId);

// Registers the runtime's QML types under "AppCore.Runtime" (AppPrepare, the AppRouter
// singleton) and has every QML area bind its routes; before the root loads.
void registerRuntimeTypes();

// What the host calls before it loads the root: the start-up chain over its window, not awaited.
void startUp(Environment environment, std::shared_ptr<WindowManager> window);

}  // namespace appcore::prepare
