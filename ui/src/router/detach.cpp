/*
 * Holds the process's one handler for failures that escape detached tasks; while it is empty,
 * reportUnhandled writes the text with qWarning instead.
 */
#include "router/detach.hpp"

#include <QtGlobal>

namespace appcore::router {
namespace {
UnhandledErrorHandler& handler() {
  static UnhandledErrorHandler held;
  return held;
}
}  // namespace

void setUnhandledErrorHandler(UnhandledErrorHandler replacement) {
  handler() = std::move(replacement);
}

void reportUnhandled(const std::string& what) {
  if (handler()) {
    handler()(what);
    return;
  }
  qWarning("a task started without waiting failed: %s", what.c_str());
}

}  // namespace appcore::router
