#pragma once

// The controllers of the pushed routes, by type name. A binding registers a factory; the first
// lookup makes the controller (onInit), the route's removal deletes it (onClose).

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "router/controller.hpp"

namespace appcore::router {

using ControllerFactory = std::function<std::unique_ptr<Controller>()>;

class ControllerRegistry {
 public:
  ~ControllerRegistry();

  // Registers `factory` under `type` for route `routeId`; a type already registered keeps its
  // first registration.
  void lazyPut(const QString& type, ControllerFactory factory, int routeId);
  template <class C>
  void lazyPut(int routeId) {
    lazyPut(
        typeKey<C>(), [] { return std::make_unique<C>(); }, routeId);
  }

  // The controller, made on first lookup; nullptr for a type nobody registered.
  Controller* find(const QString& type);
  template <class C>
  C* find() {
    return qobject_cast<C*>(find(typeKey<C>()));
  }
  bool isRegistered(const QString& type) const { return entries_.contains(type); }

  // The controllers already made for the route, in order of making.
  std::vector<Controller*> controllersOf(int routeId) const;
  // Deletes what the route registered (onClose for each controller made), newest first.
  void removeRoute(int routeId);

 private:
  struct Entry {
    int routeId;
    ControllerFactory factory;
    std::unique_ptr<Controller> controller;
    std::uint64_t madeAt = 0;
  };
  std::map<QString, Entry> entries_;
  std::uint64_t made_ = 0;
};

}  // namespace appcore::router
