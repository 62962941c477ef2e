/*
 * Keeps the route stack and ties three things to each frame: its controllers in the registry, its
 * page through the signals, and the result slot a pusher may be waiting on. A push adds the frame,
 * runs the route's binding and then emits pushed; a pop takes the frame off, emits popped, removes
 * the controllers and last resolves the slot. A waiting pusher is resumed through the event loop
 * rather than inside the pop.
 */
#include "router/router.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <stdexcept>

namespace appcore::router {
namespace {
Router*& shown() {
  static Router* router = nullptr;
  return router;
}
}  // namespace

void Bindings::lazyPut(const QString& type, ControllerFactory factory) {
  // The arguments are copied into the factory now, and set on a new controller before the registry
  // receives it.
  registry_.lazyPut(
      type,
      [factory = std::move(factory), arguments = arguments_] {
        auto controller = factory();
        controller->setArguments(arguments);
        return controller;
      },
      routeId_);
}

Router::Router(std::vector<RouteEntry> routes, QObject* parent)
    : QObject(parent), routes_(std::move(routes)) {}

Router::~Router() {
  if (shown() == this) shown() = nullptr;
  // Tears down from the top without emitting signals; waiting pushers get a null result.
  while (!stack_.empty()) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    registry_.removeRoute(frame.id);
    resolve(frame.result, {});
  }
}

Router* Router::current() { return shown(); }
void Router::setCurrent(Router* router) { shown() = router; }

const RouteEntry& Router::entry(const QString& name) const {
  for (const auto& route : routes_) {
    if (route.name == name) return route;
  }
  throw std::invalid_argument("no route named " + name.toStdString());
}

std::shared_ptr<Router::ResultSlot> Router::pushFrame(const QString& name,
                                                      const QVariant& arguments) {
  const RouteEntry& route = entry(name);
  // Ids start at 1 and are not reused, which leaves 0 free for toNamed to report a refused name.
  const int id = ++nextId_;
  auto slot = std::make_shared<ResultSlot>();
  stack_.push_back(Frame{id, name, slot, {}});
  if (route.binding) {
    Bindings bindings(registry_, id, arguments);
    route.binding(bindings);
    stack_.back().pageType = bindings.pageType();
  }
  emit pushed(id, name, route.page, arguments);
  emit stackChanged();
  return slot;
}

QCoro::Task<QVariant> Router::push(QString name, QVariant arguments) {
  auto slot = pushFrame(name, arguments);
  ResultAwaiter awaiter{slot};
  QVariant result = co_await awaiter;
  co_return result;
}

int Router::toNamed(const QString& name, const QVariant& arguments) {
  try {
    pushFrame(name, arguments);
  } catch (const std::invalid_argument& error) {
    qWarning("%s", error.what());
    return 0;
  }
  return stack_.back().id;
}

// `done` makes the first value final. With no waiter yet, the value stays in the slot, where
// await_ready finds it.
void Router::resolve(const std::shared_ptr<ResultSlot>& slot, const QVariant& value) {
  if (slot->done) return;
  slot->done = true;
  slot->value = value;
  if (!slot->waiter) return;
  // Resumed from the loop: the awaiting code may push or pop again.
  auto* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app, [handle = slot->waiter] { handle.resume(); }, Qt::QueuedConnection);
}

void Router::popTop(const QVariant& result) {
  // The frame leaves the stack before the signals go out, so their handlers already see the route
  // below as current.
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  readyRoutes_.erase(frame.id);
  emit popped(frame.id);  // the page goes before its controller
  registry_.removeRoute(frame.id);
  emit stackChanged();
  resolve(frame.result, result);
}

void Router::back(const QVariant& result) {
  if (stack_.size() > 1) popTop(result);
}

void Router::popUntil(const QString& name) {
  while (stack_.size() > 1 && stack_.back().name != name) popTop({});
}

QCoro::Task<QVariant> Router::offNamedUntil(QString name, QString untilName, QVariant arguments) {
  entry(name);  // an unknown name pops nothing
  popUntil(untilName);
  auto pushing = push(std::move(name), std::move(arguments));
  QVariant result = co_await std::move(pushing);
  co_return result;
}

Controller* Router::find(const QString& type) { return registry_.find(type); }

Controller* Router::pageLogic(int routeId) {
  for (const auto& frame : stack_) {
    if (frame.id != routeId) continue;
    return frame.pageType.isEmpty() ? nullptr : registry_.find(frame.pageType);
  }
  return nullptr;
}

void Router::pageReady(int routeId) {
  // A second call for the same id inserts nothing and returns, so onReady runs once even if the
  // page reports again.
  if (!readyRoutes_.insert(routeId).second) return;
  for (Controller* controller : registry_.controllersOf(routeId)) controller->onReady();
}

QString Router::currentRoute() const { return stack_.empty() ? QString() : stack_.back().name; }

QStringList Router::routeNames() const {
  QStringList names;
  for (const auto& frame : stack_) names << frame.name;
  return names;
}

}  // namespace appcore::router
