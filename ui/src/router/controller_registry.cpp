/*
 * Maps type names to controllers that are made on demand and owned by the route that registered
 * them. lazyPut stores a factory, find runs it once and keeps the result, and removeRoute closes
 * and deletes what one route holds. A running number given at making orders both the listing and
 * the closing.
 */
#include "router/controller_registry.hpp"

#include <algorithm>

namespace appcore::router {

ControllerRegistry::~ControllerRegistry() {
  // The ids are copied first because removeRoute erases from entries_. Higher ids go first; with
  // 3, 1, 1 the second 1 finds nothing left.
  std::vector<int> routes;
  for (const auto& [type, entry] : entries_) routes.push_back(entry.routeId);
  std::sort(routes.rbegin(), routes.rend());
  for (int route : routes) removeRoute(route);
}

void ControllerRegistry::lazyPut(const QString& type, ControllerFactory factory, int routeId) {
  // A second route asking for the same type owns nothing of it: the controller goes with the first
  // route.
  if (entries_.contains(type)) return;
  entries_.emplace(type, Entry{routeId, std::move(factory), nullptr});
}

Controller* ControllerRegistry::find(const QString& type) {
  auto found = entries_.find(type);
  if (found == entries_.end()) return nullptr;
  Entry& entry = found->second;
  if (!entry.controller) {
    // The factory must not return null. The controller is stored before onInit, so a lookup of the
    // same type from there finds it instead of making another.
    entry.controller = entry.factory();
    entry.controller->setObjectName(type);
    entry.madeAt = ++made_;
    entry.controller->onInit();
  }
  return entry.controller.get();
}

std::vector<Controller*> ControllerRegistry::controllersOf(int routeId) const {
  std::vector<const Entry*> made;
  for (const auto& [type, entry] : entries_) {
    if (entry.routeId == routeId && entry.controller) made.push_back(&entry);
  }
  // The map runs by type name, so the order of making has to be restored.
  std::sort(made.begin(), made.end(), [](auto* a, auto* b) { return a->madeAt < b->madeAt; });
  std::vector<Controller*> out;
  for (const Entry* entry : made) out.push_back(entry->controller.get());
  return out;
}

void ControllerRegistry::removeRoute(int routeId) {
  // Taken out first, so a controller's onClose finds the registry consistent.
  std::vector<std::pair<std::uint64_t, std::unique_ptr<Controller>>> closing;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.routeId != routeId) {
      ++it;
      continue;
    }
    if (it->second.controller) {
      closing.emplace_back(it->second.madeAt, std::move(it->second.controller));
    }
    it = entries_.erase(it);
  }
  // Newest first, so a controller closes before those made earlier for the route.
  std::sort(closing.begin(), closing.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [madeAt, controller] : closing) {
    controller->onClose();
    controller.reset();
  }
}

}  // namespace appcore::router
