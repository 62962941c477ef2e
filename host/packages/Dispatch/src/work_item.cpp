/*
 * Runs the stored body unless the item is cancelled or empty.
 */
#include "Dispatch/work_item.hpp"

namespace zyvra::dispatch {

WorkItem::WorkItem(std::function<void()> body) : body_(std::move(body)) {}

void WorkItem::perform() const {
  if (!isCancelled() && body_) body_();
}

}  // namespace zyvra::dispatch
