#pragma once

// The route stack of the UI library. QML's StackView follows the `pushed` and `popped` signals;
// the controllers of each route live in the router's ControllerRegistry and are deleted with
// their route, so the next push of a route makes a fresh controller.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <coroutine>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "router/controller_registry.hpp"

namespace appcore::router {

// What a binding sees while its route is pushed: it registers the route's controllers.
class Bindings {
 public:
  Bindings(ControllerRegistry& registry, int routeId, QVariant arguments)
      : registry_(registry), routeId_(routeId), arguments_(std::move(arguments)) {}

  void lazyPut(const QString& type, ControllerFactory factory);
  template <class C>
  void lazyPut() {
    lazyPut(typeKey<C>(), [] { return std::make_unique<C>(); });
  }
  // Registers the page's own controller: the router hands it to the page as its `logic`.
  template <class C>
  void pageLogic() {
    lazyPut<C>();
    pageType_ = typeKey<C>();
  }
  const QString& pageType() const { return pageType_; }

 private:
  ControllerRegistry& registry_;
  int routeId_;
  QVariant arguments_;
  QString pageType_;
};

using Binding = std::function<void(Bindings&)>;

struct RouteEntry {
  QString name;
  QUrl page;
  Binding binding;
};

class Router : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString currentRoute READ currentRoute NOTIFY stackChanged)
  Q_PROPERTY(int depth READ depth NOTIFY stackChanged)

 public:
  explicit Router(std::vector<RouteEntry> routes, QObject* parent = nullptr);
  ~Router() override;

  // The router of the shown application; nullptr before the root view made one.
  static Router* current();
  static void setCurrent(Router* router);

  // Pushes the route and ends with the value it is popped with (null when popped by popUntil).
  // Raises std::invalid_argument for a name outside the table.
  QCoro::Task<QVariant> push(QString name, QVariant arguments = {});
  // The same without waiting; the new route's id.
  Q_INVOKABLE int toNamed(const QString& name, const QVariant& arguments = {});
  // Pops the top route with `result`; the bottom route stays.
  Q_INVOKABLE void back(const QVariant& result = {});
  // Pops until the route named `name` is on top, or only the bottom one is left.
  Q_INVOKABLE void popUntil(const QString& name);
  // Pops until `untilName` is on top, then pushes `name`.
  QCoro::Task<QVariant> offNamedUntil(QString name, QString untilName, QVariant arguments = {});

  // The controller of that type (made on first lookup); nullptr when none is registered.
  Controller* find(const QString& type);
  template <class C>
  C* find() {
    return qobject_cast<C*>(find(typeKey<C>()));
  }
  // The controller the route's binding named as its page's (made now); nullptr for none.
  Controller* pageLogic(int routeId);
  // Called by the page once its first frame is shown: onReady of the route's controllers made
  // by then, once per route.
  Q_INVOKABLE void pageReady(int routeId);

  QString currentRoute() const;
  // The id of the route on top; -1 on an empty stack.
  int topId() const { return stack_.empty() ? -1 : stack_.back().id; }
  int depth() const { return static_cast<int>(stack_.size()); }
  QStringList routeNames() const;
  ControllerRegistry& registry() { return registry_; }

 signals:
  void pushed(int routeId, const QString& name, const QUrl& page, const QVariant& arguments);
  void popped(int routeId);
  void stackChanged();

 private:
  struct ResultSlot {
    bool done = false;
    QVariant value;
    std::coroutine_handle<> waiter;
  };
  struct ResultAwaiter {
    std::shared_ptr<ResultSlot> slot;
    bool await_ready() const noexcept { return slot->done; }
    void await_suspend(std::coroutine_handle<> handle) { slot->waiter = handle; }
    QVariant await_resume() const { return slot->value; }
  };
  struct Frame {
    int id;
    QString name;
    std::shared_ptr<ResultSlot> result;
    QString pageType;
  };

  const RouteEntry& entry(const QString& name) const;
  std::shared_ptr<ResultSlot> pushFrame(const QString& name, const QVariant& arguments);
  void popTop(const QVariant& result);
  static void resolve(const std::shared_ptr<ResultSlot>& slot, const QVariant& value);

  std::vector<RouteEntry> routes_;
  std::vector<Frame> stack_;
  ControllerRegistry registry_;
  std::set<int> readyRoutes_;
  int nextId_ = 0;
};

}  // namespace appcore::router
